#include "runner.hpp"

#include <unistd.h>

using namespace testsupport;

namespace {

const std::string first = "Ora faccio continuare mio figlio\n";
const std::string both = first + "Ora il figlio puo` scrivere\n";
const std::string bad_descriptor = "Error writing standard output: Bad file descriptor\n";
const std::string full = "Error writing standard output: No space left on device\n";
const std::string too_large = "Error writing standard output: File too large\n";
const std::string removed = "close: No such file or directory\n";

// `cmd` writing to a file that already holds a block, appended to, whose size limit (its unit a
// KiB) leaves room for the parent's line and no more, SIGXFSZ ignored; what it adds is shown.
// Other files start from nothing and have the whole block's room: standard error, and a
// coverage build's counters.
std::string limited(const std::string &cmd)
{
    return "noise $((1024 * 1024 - 33)) > out; trap '' XFSZ; ulimit -f 1024; " + cmd +
           " >> out; also tail -c +$((1024 * 1024 - 32)) out";
}

// The parent ended before its post: its child, which ended with it, outlived it, and the name
// is left at 0.
const extra child_ended_with_it{.orphans = 1, .left = "sem.my_sem"};

const std::string swap_name = "swap sem_post 1 /dev/shm/sem.my_sem /dev/shm/sem.gone semrelay";

} // namespace

// However it is started, the child is released after five seconds and writes, and the name is
// gone: even where the parent's end would end the child too, as the first process of a pid
// namespace (a container's), as the child of a shell that is one, or as the controlling process
// of a terminal, which hangs up when it ends. A child in a pid namespace that its parent is not
// in sees no parent, and ends at once without its line.
TABLE(Cases, SemrelayNormalRun, ChildWritesAfterParentReleasesIt, "",
      {"FromAShell", "semrelay", 0, both, "", lasting(5)},
      {"AsPid1OfAPidNamespace", "pidns --fork semrelay", 0, both, "", lasting(5)},
      {"ByAShellThatIsPid1", "pidns --fork sh -c 'semrelay; true'", 0, both, "", lasting(5)},
      {"ChildInAPidNamespaceOfItsOwn", "pidns semrelay", 1, first, "", lasting(5)},
      {"AsControllingProcessOfATerminal",
       "SHELL=/bin/sh script -qec 'exec semrelay > out' /dev/null; also cat out", 0, both, "",
       lasting(5)});

// A run ended from outside: its status says so, no process is left waiting, and the next run,
// started at once, is a normal one. The parent's end, however it comes, takes the child along
// and leaves the name at 0 for the next run to take, with mode 0600 whatever the umask; a
// parent whose child was killed removes the name the child did not take. Under a file-size
// limit below a semaphore's 32 bytes, the C library's write of it ends the run with SIGXFSZ.
const std::string killed = "semrelay & sleep 0.5; kill -KILL $!; wait $! 2> /dev/null; echo $?; ";
TABLE(Cases, SemrelayDeadParent, LeavesTheNextRunANormalOne, "",
      {"KilledDuringItsSleep", killed + "semrelay", 0, "137\n" + both, "", orphans(1)},
      {"TerminatedDuringItsSleep",
       "semrelay & sleep 0.5; kill -TERM $!; wait $! 2> /dev/null; echo $?; semrelay", 0,
       "143\n" + both, "", orphans(1)},
      {"KilledDuringItsSleepTermIgnored", "trap '' TERM; " + killed + "semrelay", 0, "137\n" + both,
       "", orphans(1)},
      {"KilledUnderUmask0277", "umask 0277; " + killed + "stat -c %a /dev/shm/sem.my_sem", 0,
       "137\n600\n", "", child_ended_with_it},
      {"ChildKilledWhileItWaits",
       "semrelay & sleep 1; kill $(cat /proc/$!/task/$!/children); wait $!; echo $?; semrelay", 0,
       first + "1\n" + both},
      {"EndedByAClosedPipe", "semrelay | true; echo ${PIPESTATUS[0]}; semrelay", 0, "141\n" + both,
       "", orphans(1)},
      {"EndedByAClosedPipeLineBuffered",
       "stdbuf -oL semrelay | true; echo ${PIPESTATUS[0]}; semrelay", 0, "141\n" + both, "",
       orphans(1)},
      {"EndedByAClosedPipeUnbuffered",
       "stdbuf -o0 semrelay | true; echo ${PIPESTATUS[0]}; semrelay", 0, "141\n" + both, "",
       orphans(1)},
      {"EndedByAFileSizeLimit",
       "prlimit --fsize=32 semrelay > out & wait $! 2> /dev/null; echo $?; semrelay", 0,
       "153\n" + both, "", orphans(1)},
      {"NoRoomForTheSemaphore",
       "plain_build; (ulimit -f 0; exec semrelay) & wait $! 2> /dev/null; echo $?", 0, "153\n", "",
       leaving(R"(sem\.\w{6})")});

// Failures of the parent end it, and the child with it, and leave the name at 0, which the next
// run takes. A failure of the child, once released, shows on standard error and makes the
// parent's status 1. With input and output closed, nothing takes the parent's descriptor 1. The
// name moved aside by another during the run keeps its mode: nobody else may open it. The five
// seconds matter only to a normal run.
TABLE(Cases, SemrelayFailure, IsReported, "",
      {"PostFails", "skip_sleep fault sem_post 1 EINVAL semrelay", 1, first,
       "sem post: Invalid argument\n", child_ended_with_it},
      {"OutputFull", "skip_sleep semrelay > /dev/full", 1, "", full, child_ended_with_it},
      {"OutputFullTermBlocked", "skip_sleep block TERM semrelay > /dev/full", 1, "", full,
       child_ended_with_it},
      {"InputAndOutputClosed",
       "semrelay <&- >&- & sleep 1; ls /proc/$!/fd/1 2> /dev/null; wait $!",
       1,
       "",
       bad_descriptor,
       {1, "sem.my_sem", 5}},
      {"ForkFails", "skip_sleep fault fork 1 EAGAIN semrelay", 1, "",
       "fork: Resource temporarily unavailable\n", leaving("sem.my_sem")},
      {"ChildWaitFails", "skip_sleep fault sem_wait 1 EINVAL semrelay", 1, first,
       "sem_wait: Invalid argument\n"},
      {"ChildCannotWrite", limited("skip_sleep semrelay"), 1, first, too_large},
      // as on a terminal
      {"ChildCannotWriteLineBuffered", limited("skip_sleep stdbuf -oL semrelay"), 1, first,
       too_large},
      {"ChildSignalIgnored", "trap '' CHLD; skip_sleep semrelay", 0, both},
      {"FourDescriptors", "ulimit -n 4; skip_sleep semrelay", 0, both},
      // The child's removal of the name fails when someone took it away first.
      {"NameRemovedByAnother",
       "skip_sleep " + swap_name + "; also stat -c %a /dev/shm/sem.gone >&2", 1, both,
       removed + "600\n", leaving("sem.gone")},
      {"NameRemovedByAnotherMerged", "skip_sleep " + swap_name + " 2>&1", 1, both + removed, "",
       leaving("sem.gone")},
      // A file under the name that is too short for a semaphore crashes both processes (which a
      // sanitizer's runtime would report as its own failure).
      {"EmptyFileUnderTheName",
       "plain_build; : > /dev/shm/sem.my_sem; semrelay & wait $! 2> /dev/null; echo $?",
       0,
       first + "135\n",
       "",
       {1, "sem.my_sem", 5}});

// A semaphore left by a run whose child was killed is taken with the value it holds: at 1,
// the child does not wait for the parent.
TEST(Semrelay, LeftOverSemaphoreKeepsItsValue)
{
    leave_semaphore("/my_sem", 1);
    check({"", "semrelay", 0, "Ora il figlio puo` scrivere\n" + first, "", leaving("")});
}

// Another user's semaphore, which this user may not open, is reported and left alone. Root
// alone can act as two users.
TEST(SemrelayAsAnotherUser, AnotherUsersSemaphoreIsReported)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    leave_semaphore("/my_sem", 0);
    expect(run({PROGRAM}, {.user = nobody}), {"", "", 1, "", "sem_open: Permission denied\n"},
           "sem.my_sem");
}

// The mask binds every user but root; a coverage build's two processes would each make their
// counters' file unreadable to the other under it.
TEST(SemrelayAsAnotherUser, UnderUmask0777)
{
    if (getuid() == 0 && coverage_build())
        GTEST_SKIP()
            << "a coverage build cannot keep counters under a umask without the owner's rights";
    own_semaphore_names();
    expect(run({PROGRAM}, {.user = getuid() == 0 ? nobody : -1, .umask = 0777}),
           {"", "", 0, both, "", lasting(5)}, "");
}

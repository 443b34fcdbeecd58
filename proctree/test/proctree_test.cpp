#include "runner.hpp"

#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

using namespace testsupport;

namespace {

// A tree's output: twenty lines, numbered 1 to 20, process 1 first and a child of what the run
// started (or, run directly, that process itself); each later line names an earlier process
// as its parent, none with more than two children.
bool tree(const std::string & /*want*/, const std::string &got, const run_result &r)
{
    static const std::regex format(R"(Process num (\d+) started, (\d+)  (\d+))");
    std::istringstream in(got);
    std::map<long, int> children; // of each process printed so far
    std::set<int> numbers;
    std::smatch m;
    int lines = 0;
    for (std::string text; std::getline(in, text); ++lines) {
        if (!std::regex_match(text, m, format))
            return false;
        const long pid = std::stol(m[2]);
        const long parent = std::stol(m[3]);
        if (lines == 0 ? m[1] != "1" || (parent != r.pid && (pid != r.pid || parent != getpid()))
                       : !children.contains(parent) || ++children[parent] > 2)
            return false;
        children[pid] = 0;
        numbers.insert(std::stoi(m[1]));
    }
    return lines == 20 && numbers.size() == 20 && *numbers.begin() == 1 && *numbers.rbegin() == 20;
}

const text whole{"", tree};
const row whole_run{"", "proctree", 0, whole};

} // namespace

// What the program inherits does not change the tree or its status: a child it did not make,
// as after `job & exec proctree`, is not counted (that one ends after 1 ms, mostly while the
// tree still runs, and is then reaped by its wait), nor waited for (that one outlives the
// tree); SIGCHLD inherited as ignored would have the kernel reap the tree's children,
// statuses lost.
TABLE(Cases, ProctreeInherited, ChangesNeitherTreeNorStatus, "sem.sem1",
      {"RegularFileGetsEachLineOnce", "proctree", 0, whole},
      {"TwentyProcessesThroughAPipe", "proctree | cat; exit ${PIPESTATUS[0]}", 0, whole},
      {"ChildThatFailsSoon", "stray 0.001 proctree", 0, whole, "", orphans(-1)},
      {"ChildThatOutlivesTheTree", "stray 2 proctree", 0, whole, "", orphans(1)},
      {"ChildSignalIgnored", "trap '' CHLD; proctree", 0, whole},
      {"Umask0277", "umask 0277; proctree", 0, whole});

// A failed call anywhere in the tree: nobody is left waiting for the lock, and the failure
// reaches the status of the process the user started, which still ends last, even when it
// inherited SIGCHLD ignored. A process whose fork fails releases the lock and reports once its
// children have ended, which would end with it; when it is the one fork of the tree that
// fails, the rest of the tree grows on: nineteen lines. From the third fork on, the failing
// processes are children of the first. A file-size limit kills the processes whose line finds
// no room, which fails the run, and under one below a semaphore's 32 bytes the C library's
// write of it ends the run with SIGXFSZ. The started process killed, even while it holds the
// lock, takes the whole tree along.
const std::string forks = "(fork: Resource temporarily unavailable\n)+";
// Fewer than twenty lines, process 1 first.
const text part =
    re(R"(Process num 1 started, \d+  \d+\n(Process num \d+ started, \d+  \d+\n){0,18})");
TABLE(Cases, ProctreeFailures, EndEveryProcessAndAreReported, nullptr,
      {"Fork1", "fault fork 1 EAGAIN proctree", 1, part, re(forks)},
      {"Fork2", "fault fork 2 EAGAIN proctree", 1, part, re(forks)},
      {"Fork3", "fault fork 3 EAGAIN proctree", 1, part, re(forks)},
      {"Fork3ChildSignalIgnored", "trap '' CHLD; fault fork 3 EAGAIN proctree", 1, part, re(forks)},
      {"Fork10OnceInTheTree", "FAULT_IN_TREE=1 fault fork 10 EAGAIN proctree", 1,
       re(R"((Process num \d+ started, \d+  \d+\n){19})"),
       "fork: Resource temporarily unavailable\n"},
      {"FailedWaitIsReported", "fault sem_wait 1 EINVAL proctree", 1,
       re(R"(Process num 1 started, \d+  \d+\n)"), "sem_wait: Invalid argument\n"},
      {"FailedMapIsReported", "fault mmap 1 ENOMEM proctree", 1, "",
       "mmap: Cannot allocate memory\n"},
      {"FileSizeLimitOfALine",
       "plain_build; noise 100 > out; prlimit --fsize=110 proctree >> out & wait $! 2> /dev/null; "
       "echo $?",
       0, "153\n"},
      {"KilledWithTheLock",
       "( for i in {1..24}; do proctree > /dev/null & sleep 0.000$((i % 8 + 1)); kill -KILL $!; "
       "done; wait ) 2> /dev/null",
       0, "", "", orphans(-1)},
      {"FileSizeLimitOfTwoLines", "plain_build; prlimit --fsize=100 proctree > out", 1},
      {"FileSizeLimitZero", "plain_build; (ulimit -f 0; exec proctree) & wait $! 2> /dev/null", 153,
       "", "", leaving(R"(sem\.\w{6})")});

TEST(Proctree, LeftOverSemaphoreHoldingZeroIsReplaced)
{
    leave_semaphore("/sem1", 0);
    check(whole_run);
}

// A concurrent run's lock, made between this run's removal of the name and its own open, is
// shared: the two trees take turns on it.
TEST(Proctree, LockMadeByAnotherRunInBetweenIsShared)
{
    leave_semaphore("/other", 1);
    check({"", "swap sem_open 1 /dev/shm/sem.other /dev/shm/sem.sem1 proctree", 0, whole});
}

// Another user's "/sem1", which this user may neither remove nor open, is reported.
TEST(Proctree, SomebodyElsesSemaphoreIsReported)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    leave_semaphore("/sem1", 1);
    expect(run({PROGRAM}, {.user = nobody}), {"", "", 1, "", "sem_open: Permission denied\n"});
}

TEST(Proctree, RunsAtTheSameTimeKeepTheirOwnCounters)
{
    own_semaphore_names(); // before any thread starts
    std::vector<std::future<run_result>> runs;
    runs.reserve(3);
    for (int i = 0; i < 3; ++i)
        runs.push_back(std::async(std::launch::async, [] { return run({PROGRAM}); }));
    for (auto &f : runs)
        expect(f.get(), whole_run);
}

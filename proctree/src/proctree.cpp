// proctree: a tree of twenty processes, numbered in the order of their creation.
//   1. The lock: "/sem1" removed and made anew with value 1 (sem_unlink, sem_open).
//   2. The counter: one int in shared anonymous memory (mmap), which fork shares, not copies.
//   3. Each process prints its line and writes it out (printf, fflush) before it forks, or its
//      child would inherit an unwritten copy. Under the lock (sem_wait ... sem_post) it takes
//      the next number and forks (fork), until it has two children or the tree has twenty.
//   4. It waits for its own children (wait), in any order, and fails when any of them failed.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *sem_name = "/sem1";
constexpr int max_processes = 20;
constexpr int max_children = 2;

sem_t *sem = nullptr;
int *counter = nullptr; // processes created so far, the first included

void announce(int number);
[[noreturn]] void die(const char *msg, int error = errno);

} // namespace

int main()
{
    sem_unlink(sem_name); // the last run's, whatever its value; no name is no error
    sem = sem_open(sem_name, O_CREAT, 0600, 1);
    if (sem == SEM_FAILED)
        die("sem_open");
    counter = static_cast<int *>(
        mmap(nullptr, sizeof *counter, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (counter == MAP_FAILED)
        die("mmap");
    const std::atomic_ref<int> shared_counter(*counter); // the loop's test reads it unlocked
    shared_counter.store(1);
    int fork_counter = 0;
    pid_t children[max_children] = {};
    signal(SIGCHLD, SIG_DFL); // inherited as ignored, the children's statuses would be lost
    announce(1);
    while (shared_counter.load() != max_processes && fork_counter != max_children) {
        if (sem_wait(sem) == -1)
            die("sem_wait");
        const int created = shared_counter.load();
        if (created < max_processes) {
            shared_counter.store(created + 1);
            const pid_t pid = fork();
            if (pid == -1) {
                sem_post(sem); // or the rest of the tree would wait for the lock forever
                die("fork");
            }
            if (pid == 0) { // the child, under the lock its parent took and releases below
                announce(created + 1);
                fork_counter = 0;
                continue;
            }
            children[fork_counter++] = pid;
        }
        if (sem_post(sem) == -1)
            die("sem_post");
    }
    // Only its own children are counted: a process it did not fork, such as a background job
    // inherited through a shell's exec, may be reaped here too, but its status is not the run's.
    bool failed = false;
    for (int left = fork_counter, status = 0; left > 0;) {
        const pid_t pid = wait(&status);
        if (pid == -1)
            die("wait");
        if (std::count(children, children + fork_counter, pid) == 1) {
            --left;
            failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
    }
    return failed ? 1 : 0;
}

namespace {

void announce(int number)
{
    printf("Process num %d started, %d  %d\n", number, getpid(), getppid());
    if (fflush(stdout) != 0 || ferror(stdout))
        die("Error writing standard output");
}

// Pending output first, so that on a merged stream the report follows it.
[[noreturn]] void die(const char *msg, int error)
{
    fflush(stdout);
    errno = error;
    perror(msg);
    exit(1);
}

} // namespace

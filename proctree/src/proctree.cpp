// proctree: a tree of twenty processes, numbered in the order of their creation.
//   1. The lock: "/sem1" made anew with value 1 (sem_unlink, sem_open).
//   2. The counter: one int in shared anonymous memory (mmap), which fork shares, not copies.
//   3. Each process writes its line out before it forks (printf, fflush), or the child would
//      print it again; under the lock (sem_wait ... sem_post) it forks (fork) until it has two
//      children or the tree has twenty, then waits for its own, in any order (wait).
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *sem_name = "/sem1";
constexpr int max_processes = 20;
constexpr int max_children = 2;

sem_t *sem = nullptr;
int *counter = nullptr; // processes created so far, the first included

[[noreturn]] void die(const char *msg, int error = errno);

void announce(int number)
{
    printf("Process num %d started, %d  %d\n", number, getpid(), getppid());
    if (fflush(stdout) != 0 || ferror(stdout))
        die("Error writing standard output");
}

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
    const std::atomic_ref<int> shared(*counter); // the loop's test reads it unlocked
    shared.store(1);
    int fork_counter = 0;
    int fork_error = 0;
    pid_t children[max_children] = {};
    signal(SIGCHLD, SIG_DFL); // inherited as ignored, the children's statuses would be lost
    announce(1);
    while (fork_error == 0 && shared.load() != max_processes && fork_counter != max_children) {
        if (sem_wait(sem) == -1)
            die("sem_wait");
        const int created = shared.load();
        if (created < max_processes) {
            shared.store(created + 1);
            const pid_t parent = getpid();
            const pid_t pid = fork();
            fork_error = pid == -1 ? errno : 0; // told once the lock is free and the children end
            if (pid == 0) { // the child, under the lock its parent took and releases below
                // Ends with its parent, which may die holding the lock, or may have already.
                if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != parent)
                    exit(1);
                announce(created + 1);
                fork_counter = 0;
                continue;
            }
            if (pid > 0)
                children[fork_counter++] = pid;
        }
        if (sem_post(sem) == -1)
            die("sem_post");
    }
    bool failed = false;
    for (int left = fork_counter, status = 0; left > 0;) {
        const pid_t pid = wait(&status);
        if (pid == -1)
            die("wait");
        if (pid == children[0] || pid == children[1]) { // its own, not a job inherited by exec
            --left;
            failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
    }
    if (fork_error != 0)
        die("fork", fork_error);
    return failed ? 1 : 0;
}

namespace {

// Pending output first, so that on a merged stream the report follows it.
[[noreturn]] void die(const char *msg, int error)
{
    fflush(stdout);
    errno = error;
    perror(msg);
    exit(1);
}

} // namespace

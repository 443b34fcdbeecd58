// semrelay: a named POSIX semaphore holds a child process back until its parent lets it go.
//   1. The parent opens the semaphore "/my_sem" with value 0 (sem_open) and forks (fork).
//   2. The child waits on it (sem_wait): at 0 the call blocks until someone posts.
//   3. The parent sleeps five seconds (sleep), prints its line and writes it out (puts,
//      fflush), and only then posts (sem_post): its line comes first on any output.
//   4. The child, released, prints its line (puts) and removes the name (sem_unlink).
//   5. The parent waits for the child (waitpid), so that both lines are out when it ends, and
//      ends with status 0 only when the child did.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *sem_name = "/my_sem";
constexpr unsigned delay_seconds = 5;

sem_t *semaphore = nullptr;

[[noreturn]] void die(const char *msg, int error = errno);

} // namespace

int main()
{
    // 0600 whatever the umask: a name left that its owner cannot open would stop every later run.
    umask(0);
    semaphore = sem_open(sem_name, O_CREAT, 0600, 0);
    if (semaphore == SEM_FAILED)
        die("sem_open");
    signal(SIGCHLD, SIG_DFL); // inherited as ignored, the child's status would be lost
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == -1)
        die("fork");

    if (pid == 0) {
        // A parent that ends before its post, however it ends, takes the child with it, so that
        // no process waits for a post that cannot come; one gone before the request is no more
        // the child's parent.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            return 1;
        if (sem_wait(semaphore) != 0)
            die("sem_wait");
        puts("Ora il figlio puo` scrivere");
        if (sem_unlink(sem_name) != 0)
            die("close");
        if (fflush(stdout) != 0 || ferror(stdout))
            die("Error writing standard output");
        return 0;
    }

    sleep(delay_seconds);
    puts("Ora faccio continuare mio figlio");
    if (fflush(stdout) != 0 || ferror(stdout)) // before the post, so that this line comes first
        die("Error writing standard output");
    if (sem_post(semaphore) != 0)
        die("sem post");
    int status = 0;
    if (waitpid(pid, &status, 0) == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        sem_unlink(sem_name); // the post that no child took is not left for the next run
        return 1;
    }
    return 0;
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

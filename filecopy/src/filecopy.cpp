// filecopy: copies one file to another through the raw descriptor calls, 100 bytes per read,
// and reports how many bytes it copied.
//   1. The first line, written out before any file is opened (printf, fflush).
//   2. The source opened read-only (open). A directory, or a name of the destination's own
//      file, is refused before the destination is touched (fstat, stat).
//   3. The destination opened write-only, created 0600 or emptied (open with O_TRUNC).
//   4. Reads of at most 100 bytes, each written out whole (read, write).
//   5. Both descriptors closed (close, twice), and the total printed (printf, fflush).
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t chunk_size = 100;

[[noreturn]] void die(const char *msg, int error = errno);

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3)
        die("Insuffiecient arguments.\n");
    // A closed standard descriptor is held on the root directory, read-only, so that no file
    // of the copy takes its number and no report is written into the copy.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) == -1)
            open("/", O_RDONLY);
    const char *sr = argv[1];
    const char *dst = argv[2];
    printf("Copying %s to %s\n", sr, dst);
    fflush(stdout); // out before any file is opened; a failure shows in the last check

    int fd_sr = open(sr, O_RDONLY);
    if (fd_sr == -1)
        die("Error opening source file");
    struct stat source;
    struct stat target;
    if (fstat(fd_sr, &source) == -1)
        die("Error opening source file");
    if (S_ISDIR(source.st_mode)) // its read would fail only once the destination is emptied
        die("Error opening source file", EISDIR);
    // The source by another name (a link) would be emptied by O_TRUNC before it is read.
    if (stat(dst, &target) == 0 && target.st_dev == source.st_dev &&
        target.st_ino == source.st_ino) {
        fprintf(stderr, "%s and %s are the same file\n", sr, dst);
        exit(1);
    }
    int fd_dst = open(dst, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd_dst == -1)
        die("Error opening destination file");

    char buff[chunk_size];
    int64_t cnt_tot = 0; // 64 bits: sources of 2 GiB and more are counted too
    ssize_t cnt = 0;
    while ((cnt = read(fd_sr, buff, sizeof buff)) > 0) {
        // A write may take only part of a chunk (a disk nearly full): the rest is written next.
        for (ssize_t done = 0, n = 0; done < cnt; done += n)
            if ((n = write(fd_dst, buff + done, static_cast<size_t>(cnt - done))) == -1)
                die("Error writing file\n");
        cnt_tot += cnt;
    }
    if (cnt == -1)
        die("Error reading file.\n");
    if (close(fd_dst) == -1 || close(fd_sr) == -1)
        die("Error closing file\n");

    printf("Successfully written %" PRId64 " Bytes.\n", cnt_tot);
    if (fflush(stdout) != 0 || ferror(stdout))
        die("Error writing standard output");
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

/* The floor of a durable save: the system calls a stamping run makes to
 * replace a file, with no parsing and no change to the bytes. Copies the
 * file to a fresh temporary file beside it through one bounded buffer,
 * asking the system every 8 MB to start writing it out, forces that to the
 * disk, keeps the previous file under the backup name
 * (a second link), renames the temporary file over the target and forces
 * the directory entry change to the disk.
 *
 *   save_floor FILE BACKUP
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char* what, const char* path) {
    fprintf(stderr, "save_floor: %s %s: %s\n", what, path, strerror(errno));
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: save_floor FILE BACKUP\n");
        return 2;
    }
    const char* target = argv[1];
    const char* backup = argv[2];
    char temp[4096];
    snprintf(temp, sizeof temp, "%s.floor%ld.tmp", target, (long)getpid());

    struct stat st;
    if (stat(target, &st) != 0) return fail("stat", target);
    int in = open(target, O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("open", target);
    int out = open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) return fail("create", temp);

    enum { kBuffer = 1 << 20 };
    char* buffer = malloc(kBuffer);
    long long unsent = 0;
    if (buffer == NULL) return fail("malloc", target);
    for (;;) {
        ssize_t n = read(in, buffer, kBuffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("read", target);
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail("write", temp);
            done += w;
        }
        /* As the save does: every 8 MB, start the disk on what is written. */
        unsent += (long long)n;
        if (unsent >= (8LL << 20)) {
            sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
            unsent = 0;
        }
    }
    free(buffer);
    close(in);
    if (fsync(out) != 0) return fail("fsync", temp);
    if (close(out) != 0) return fail("close", temp);

    if (unlink(backup) != 0 && errno != ENOENT) return fail("unlink", backup);
    if (link(target, backup) != 0) return fail("link", backup);
    if (rename(temp, target) != 0) return fail("rename", temp);

    char dir_path[4096];
    snprintf(dir_path, sizeof dir_path, "%s", target);
    int dir = open(dirname(dir_path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail("open", "directory");
    if (fsync(dir) != 0) return fail("fsync", "directory");
    close(dir);
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
/* Preloaded into tammig by a test, this stands for a file system that takes
 * no locks (as some network file systems do): every flock fails as it would
 * there. */
#include <errno.h>
#include <sys/file.h>

int flock(int fd, int operation) {
    (void)fd;
    (void)operation;
    errno = ENOLCK;
    return -1;
}

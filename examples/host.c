/* A small host of libCorvane: prints what the library reports about itself and, given a
   directory, writes a reference file of that tree and checks the tree against it.

   Build against an installed prefix:
     cmake -S examples -B build-example -DCMAKE_PREFIX_PATH=PREFIX && cmake --build build-example
     PKG_CONFIG_PATH=PREFIX/lib/pkgconfig make -f examples/Makefile
   Run:  ./corvane-example [DIR [REFFILE]] */
#include <Corvane.h>
#include <CorvanePath.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The library takes Windows paths (CorvanePath.h): the drive Z: is the POSIX root and "\"
   separates levels, so /home/me/tool is Z:\home\me\tool. A relative path is made absolute
   first. A root is given without a trailing backslash. Returns 0 when the path did not fit. */
static int to_library_path(const char* posix, char* out, size_t size) {
    char absolute[PATH_MAX];
    if (posix[0] == '/') {
        if (strlen(posix) >= sizeof absolute)
            return 0;
        strcpy(absolute, posix);
    } else {
        if (getcwd(absolute, sizeof absolute) == NULL ||
            strlen(absolute) + 1 + strlen(posix) >= sizeof absolute)
            return 0;
        strcat(absolute, "/");
        strcat(absolute, posix);
    }
    return corvanePathFromPosix(absolute, 1, out, size) != 0;
}

int main(int argc, char** argv) {
    char version[CORVANE_VERSION_CAPACITY] = "";
    char log[CORVANE_TEXT_CAPACITY] = "";
    char refName[CORVANE_TEXT_CAPACITY] = "";
    char root[PATH_MAX + 3];
    char refFile[PATH_MAX + 3];
    int rollback = 0;
    int status = 0;

    if (initCorvane() != 0 || getVersionDll(version) != 0 || getRefName(refName) != 0) {
        fprintf(stderr, "corvane-example: the library did not answer\n");
        return 1;
    }
    getNameLog(log);
    getRollbackAvailable(&rollback);
    printf("Corvane %s\n", version);
    printf("reference file name: %s\n", refName);
    printf("rollback: %s\n", rollback ? "on" : "off");
    printf("log: %s\n", log[0] != '\0' ? log : "(none for this program)");

    if (argc > 1) {
        /* The reference file goes beside the tree unless named, so that it does not list
           itself. */
        char defaultRef[PATH_MAX];
        const char* refPath = argc > 2 ? argv[2] : defaultRef;
        if (snprintf(defaultRef, sizeof defaultRef, "%s.ref", argv[1]) >= (int)sizeof defaultRef ||
            !to_library_path(argv[1], root, sizeof root) ||
            !to_library_path(refPath, refFile, sizeof refFile)) {
            fprintf(stderr, "corvane-example: path too long\n");
            closeCorvane();
            return 2;
        }
        if (createRefFile(refFile, root) != 0) {
            fprintf(stderr, "corvane-example: no reference file written for %s\n", argv[1]);
            status = 1;
        } else if (checkDataMaj(refFile, root) != 0) {
            fprintf(stderr, "corvane-example: %s does not match %s\n", argv[1], refPath);
            status = 1;
        } else {
            printf("%s: written and checked against %s\n", refPath, argv[1]);
        }
    }
    closeCorvane();
    return status;
}

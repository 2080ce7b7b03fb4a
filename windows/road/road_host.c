/* The road host: loads the library given on its command line (libCorvane.so with dlopen, or
   Corvane.dll with LoadLibrary) and drives one update road through its exports, printing
   every call and its result on standard output. The road test runs it on both builds over
   the same trees and compares what they leave.

   Usage: corvane-road LIBRARY WORK
     LIBRARY  the library file, as the loader of this system names it
     WORK     the work tree in Windows form (Z:\...), prepared by windows/road/run-road

   The road: two packages prepared into one staging tree (the first with a reference file
   made by createRefFile, the second without one) and applied with ROLLBACK on over an
   installed tree, then committed; a third package whose copy fails on a read-only
   directory of the installed tree, rolled back. Names carry letters outside ASCII: the host
   holds them in UTF-8 and hands them to the library in the ANSI code page, as any host of
   the DLL does. */
#include "Corvane.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
typedef HMODULE Library;
static Library openLibrary(const char* path) {
    return LoadLibraryA(path);
}
static void* symbol(Library library, const char* name) {
    return (void*)GetProcAddress(library, name);
}
static void closeLibrary(Library library) {
    FreeLibrary(library);
}
/* UTF-8 to the ANSI code page. */
static char* toAnsi(const char* utf8) {
    int wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, NULL, 0);
    WCHAR* buffer = (WCHAR*)malloc(sizeof(WCHAR) * (wide > 0 ? wide : 1));
    char* ansi;
    int narrow;
    if (wide <= 0 || buffer == NULL ||
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, buffer, wide) != wide) {
        fprintf(stderr, "corvane-road: not UTF-8: %s\n", utf8);
        exit(2);
    }
    narrow = WideCharToMultiByte(CP_ACP, 0, buffer, wide, NULL, 0, NULL, NULL);
    ansi = (char*)malloc(narrow > 0 ? narrow : 1);
    if (narrow <= 0 || ansi == NULL ||
        WideCharToMultiByte(CP_ACP, 0, buffer, wide, ansi, narrow, NULL, NULL) != narrow) {
        fprintf(stderr, "corvane-road: not in the ANSI code page: %s\n", utf8);
        exit(2);
    }
    free(buffer);
    return ansi;
}
#else
#include <dlfcn.h>
typedef void* Library;
static Library openLibrary(const char* path) {
    Library library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL)
        fprintf(stderr, "corvane-road: %s\n", dlerror());
    return library;
}
static void* symbol(Library library, const char* name) {
    return dlsym(library, name);
}
static void closeLibrary(Library library) {
    dlclose(library);
}
/* The ANSI code page of the POSIX build is UTF-8. */
static char* toAnsi(const char* utf8) {
    size_t size = strlen(utf8) + 1;
    char* copy = (char*)malloc(size);
    if (copy == NULL)
        exit(2);
    memcpy(copy, utf8, size);
    return copy;
}
#endif

typedef int(CORVANE_CALL* Fn0)(void);
typedef int(CORVANE_CALL* FnText)(char*);
typedef int(CORVANE_CALL* FnInt)(int*);
typedef int(CORVANE_CALL* Fn1)(const char*);
typedef int(CORVANE_CALL* Fn2)(const char*, const char*);
typedef int(CORVANE_CALL* Fn3)(const char*, const char*, const char*);
typedef int(CORVANE_CALL* Fn4)(const char*, const char*, const char*, const char*);

static Library library;
static const char* work;

static void* need(const char* name) {
    void* address = symbol(library, name);
    if (address == NULL) {
        fprintf(stderr, "corvane-road: the library does not export %s\n", name);
        exit(2);
    }
    return address;
}

/* WORK + "\" + the UTF-8 relative path, in the ANSI code page. */
static char* at(const char* relative) {
    size_t size = strlen(work) + 1 + strlen(relative) + 1;
    char* utf8 = (char*)malloc(size);
    char* ansi;
    if (utf8 == NULL)
        exit(2);
    snprintf(utf8, size, "%s\\%s", work, relative);
    ansi = toAnsi(utf8);
    free(utf8);
    return ansi;
}

/* Each call prints its export, its arguments relative to WORK, and its result. */
static int call0(const char* name) {
    int result = ((Fn0)need(name))();
    printf("%s() = %d\n", name, result);
    return result;
}
static int call1(const char* name, const char* a) {
    char* pa = at(a);
    int result = ((Fn1)need(name))(pa);
    printf("%s(%s) = %d\n", name, a, result);
    free(pa);
    return result;
}
static int call2(const char* name, const char* a, const char* b) {
    char *pa = at(a), *pb = at(b);
    int result = ((Fn2)need(name))(pa, pb);
    printf("%s(%s, %s) = %d\n", name, a, b, result);
    free(pa);
    free(pb);
    return result;
}
static int call3(const char* name, const char* a, const char* b, const char* c) {
    char *pa = at(a), *pb = at(b), *pc = at(c);
    int result = ((Fn3)need(name))(pa, pb, pc);
    printf("%s(%s, %s, %s) = %d\n", name, a, b, c, result);
    free(pa);
    free(pb);
    free(pc);
    return result;
}
static int call4(const char* name, const char* a, const char* b, const char* c, const char* d) {
    char *pa = at(a), *pb = at(b), *pc = at(c), *pd = at(d);
    int result = ((Fn4)need(name))(pa, pb, pc, pd);
    printf("%s(%s, %s, %s, %s) = %d\n", name, a, b, c, d, result);
    free(pa);
    free(pb);
    free(pc);
    free(pd);
    return result;
}
/* A reference file below WORK and an entry of it, given as it is. */
static int callEntry(const char* name, const char* file, const char* entry) {
    char *pf = at(file), *pe = toAnsi(entry);
    int result = ((Fn2)need(name))(pf, pe);
    printf("%s(%s, %s) = %d\n", name, file, entry, result);
    free(pf);
    free(pe);
    return result;
}
static void text(const char* name, int capacity) {
    char* buffer = (char*)calloc((size_t)capacity, 1);
    int result;
    if (buffer == NULL)
        exit(2);
    result = ((FnText)need(name))(buffer);
    printf("%s -> \"%s\" = %d\n", name, buffer, result);
    free(buffer);
}
static void flag(const char* name) {
    int value = -1;
    int result = ((FnInt)need(name))(&value);
    printf("%s -> %d = %d\n", name, value, result);
}

int main(int argc, char** argv) {
    int failures = 0;
    if (argc != 3) {
        fprintf(stderr, "usage: corvane-road LIBRARY WORK\n");
        return 2;
    }
    work = argv[2];
    library = openLibrary(argv[1]);
    if (library == NULL) {
        fprintf(stderr, "corvane-road: cannot load %s\n", argv[1]);
        return 2;
    }
#ifdef _WIN32
    fprintf(stderr, "ANSI code page: %u\n", GetACP());
#else
    fprintf(stderr, "ANSI code page: 65001\n");
#endif

    text("getVersionDll", CORVANE_VERSION_CAPACITY);
    text("getNameLog", CORVANE_TEXT_CAPACITY);
    text("getRefName", CORVANE_TEXT_CAPACITY);
    flag("getRollbackAvailable");
    flag("getRetryAvailable");

    /* The first update: two packages merged, applied, committed. */
    failures += call2("createRefFile", "p1.txt", "p1") != 0;
    failures += callEntry("addFileRefList", "p1.txt", "\\données\\café.txt") != 0;
    failures += call4("prepareMaj", "p1.txt", "p1", "merged.txt", "merged") != 0;
    failures += call4("prepareMaj", "p2.txt", "p2", "merged.txt", "merged") != 0;
    failures += call2("checkDataMaj", "merged.txt", "merged") != 0;
    failures += call0("closeCorvane") != 0;
    failures += call3("applyCopyMaj", "installé", "merged", "merged.txt") != 0;
    failures += call3("majApplied", "installé", "merged.txt", "merged") != 0;
    failures += call0("closeCorvane") != 0;

    /* The second update: its copy fails in a directory that may not be written, and is
       rolled back. */
    failures += call4("prepareMaj", "p3.txt", "p3", "merged3.txt", "merged3") != 0;
    failures += call0("closeCorvane") != 0;
    failures += call3("applyCopyMaj", "installé", "merged3", "merged3.txt") != 1;
    failures += call0("rollBackCopyMaj") != 0;
    failures += call1("deleteMAJ", "merged3") != 0;
    failures += call0("closeCorvane") != 0;

    /* Single files with names outside ASCII. */
    failures += call2("copyFile", "installé\\Übersicht.txt", "copie-ñ.txt") != 0;
    failures += call2("renameFile", "copie-ñ.txt", "copie-ß.txt") != 0;
    failures += call2("renameFile", "copie-ß.txt", "installé\\Übersicht.txt") != 1;
    failures += call1("checkFile", "copie-ß.txt") != 0;
    failures += callEntry("removeFileRefList", "merged3.txt", "\\ZUSäTZLICH\\NEU.TXT") != 0;
    failures += call1("checkRefFile", "merged3.txt") != 0;
    failures += call0("closeCorvane") != 0;

    closeLibrary(library);
    printf("unexpected results: %d\n", failures);
    return failures == 0 ? 0 : 1;
}

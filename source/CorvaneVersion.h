/* The one place the library's version is set. The POSIX build reads these lines for the
   SONAME and the embedded version record; the Windows resource script includes this file.
   Keep it plain C preprocessor text so that windres can read it too. */
#ifndef CORVANE_VERSION_H
#define CORVANE_VERSION_H

#define CORVANE_VERSION_MAJOR 1
#define CORVANE_VERSION_MINOR 0
#define CORVANE_VERSION_PATCH 4
#define CORVANE_VERSION_BUILD 0

#define CORVANE_VERSION_TEXT "1.0.4.0"
#define CORVANE_ORIGINAL_FILENAME "Corvane.dll"

#endif

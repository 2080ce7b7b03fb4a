/* The library's version record, from the one place where the version is set. */
#include "CorvaneVersion.h"
#include "posix_version_record.h"

CORVANE_POSIX_VERSION_RECORD(CORVANE_VERSION_MAJOR, CORVANE_VERSION_MINOR, CORVANE_VERSION_PATCH,
                             CORVANE_VERSION_BUILD, CORVANE_ORIGINAL_FILENAME);

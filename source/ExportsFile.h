/* Internal helpers of the single-file family used by the update steps. */
#ifndef CORVANE_EXPORTSFILE_H
#define CORVANE_EXPORTSFILE_H

#include <string>

/* moveFile that writes its call trace only when the log is at Debug or finer. 0 moved. */
int moveFileNoLog(const char* source, const char* destination);

/* Replaces the first occurrence of find in text with replacement; returns the text. */
std::string replaceFirst(std::string& text, const std::string& find,
                         const std::string& replacement);

#endif

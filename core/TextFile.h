/* Line reading for reference files: lines end at LF (the text stream has already turned
   CR LF into LF); a last line without a terminator is still a line. */
#ifndef CORVANE_TEXTFILE_H
#define CORVANE_TEXTFILE_H

#include <cstdio>
#include <string>
#include <vector>

/* False at the end of the file (or on a read error) with nothing read. */
bool readLine(std::FILE* file, std::string& line);

/* The lines of a reference file, as written (CR LF read as LF); false when the file does not
   open as a regular file or a read fails (the lines are then not the file's). */
bool readReferenceFile(const std::string& path, std::vector<std::string>& lines);

/* How many lines readReferenceFile would give, without keeping them; false (and 0) where it
   would fail. */
bool countReferenceLines(const std::string& path, std::size_t& count);

#endif

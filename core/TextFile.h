/* Line reading for reference files: lines end at LF (the text stream has already turned
   CR LF into LF); a last line without a terminator is still a line. */
#ifndef CORVANE_TEXTFILE_H
#define CORVANE_TEXTFILE_H

#include <cstdio>
#include <string>

/* False at the end of the file (or on a read error) with nothing read. */
bool readLine(std::FILE* file, std::string& line);

#endif

// kova sequence: frame-sequence file names. The work of each command, over its options;
// sequence.cpp reads the arguments.
#pragma once

#include <string>
#include <vector>

namespace kovatool {

int runSequenceExpand(const std::string& pattern, int frame, const std::string& text);
int runSequenceNumber(const std::vector<std::string>& names);
int runSequenceMatch(const std::string& file, const std::string& wildcard);
int runSequencePattern(const std::string& path, int type);
int runSequenceFind(const std::string& pattern, int frame, int mode, bool nearest);
int runSequenceList(const std::string& pattern);
int runSequenceExtension(const std::string& path);

} // namespace kovatool

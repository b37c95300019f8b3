// The answer rules, restated independently of the library for the fuzz targets of
// the answer readers: which characters are skipped before an answer, and which end
// one.
#pragma once

inline bool skipped(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool ends_answer(char c) { return skipped(c) || c == ',' || c == '/'; }

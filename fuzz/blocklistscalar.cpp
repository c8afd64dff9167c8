// The block-list target over the byte-by-byte scanner (fuzz/CMakeLists.txt builds this program's own
// copy of the list sources with TESSEL_LISTS_SCALAR).
#include "blocklist.cpp"

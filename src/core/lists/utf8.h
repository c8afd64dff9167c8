#pragma once
#include <QByteArrayView>

namespace tessel::Utf8 {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF): the test a text file passes to "read as UTF-8". ASCII runs are checked 8 bytes at a time.
bool isValid(QByteArrayView bytes);

} // namespace tessel::Utf8

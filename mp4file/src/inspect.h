#ifndef MP4FILE_SRC_INSPECT_H
#define MP4FILE_SRC_INSPECT_H

// A file box by box, one line each, children indented under their container:
//   "<type> @<offset> <size> bytes[: <fields>]"
// The boxes are parsed by the same Read functions the reader uses, so what a box says here is
// what the reader takes from it; a box they refuse says "malformed". Works on any file, also
// one without a movie header (a recording cut short) or one the reader refuses.

#include <string>

#include "byte_source.h"

namespace mp4file {

std::string Inspect(ByteSource& source);

}  // namespace mp4file

#endif

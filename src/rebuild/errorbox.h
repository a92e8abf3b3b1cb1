// The retry check after every engine call and the system error box:
//   OperationDone   true when the call is done (no error, or a not-found outcome), false
//                   when the caller must repeat it: after 100 ms for a lock conflict, or
//                   after the user has seen the error box and pressed a key
//   SystemErrorBox  the " PELLOR System Error " window for the engine's current status;
//                   any key returns to the caller, Esc ends the program (AbortProgram)
#pragma once
#include <cstddef>
#include <string_view>

namespace talwyn {

struct Fileblock;

// The longest files text the box shows.
constexpr std::size_t ErrorBoxFilesLength = 35;

bool OperationDone(Fileblock* fileblock);

// files: the data file name of the failing store (cut to 35 characters); empty or blank
// shows no "Files [...]" line.
void SystemErrorBox(std::string_view files);

}  // namespace talwyn

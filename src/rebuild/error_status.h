// What the error box shows of the engine's status, read in a file of its own: the screen
// headers and the engine's headers both name a KeyInsert, so they are kept apart.
#pragma once
#include <string>

namespace talwyn {

struct Fileblock;

struct ErrorStatus {
  int code = 0;          // EngineError
  int dosError = 0;      // DosErrorCode
  int dosFunction = 0;   // DosFunction
  int errorClass = 0;    // EngineErrorClass of the code
  std::string text;      // EngineErrorText of the code
};
ErrorStatus CurrentErrorStatus();
// EngineErrorClass alone, for the retry check after every engine call: no text is made.
int CurrentErrorClass();

// The data file name of a Fileblock; empty when there is none.
std::string DataNameOf(const Fileblock* fileblock);

}  // namespace talwyn

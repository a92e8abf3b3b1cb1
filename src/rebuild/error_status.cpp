// The engine's status as the error box shows it.
#include "rebuild/error_status.h"

#include "isam/isam.h"

namespace talwyn {

ErrorStatus CurrentErrorStatus() {
  const EngineState& e = Engine();
  ErrorStatus s;
  s.code = e.EngineError;
  s.dosError = e.DosErrorCode;
  s.dosFunction = e.DosFunction;
  s.errorClass = EngineErrorClass();
  s.text = EngineErrorText(e.EngineError);
  return s;
}

int CurrentErrorClass() { return EngineErrorClass(); }

std::string DataNameOf(const Fileblock* fileblock) { return FileblockDataName(fileblock); }

}  // namespace talwyn

// The data;index;save name rule of the rebuild.
#include <string>

#include "rebuild/rebuild.h"

namespace talwyn {

RebuildNames SplitRebuildName(std::string_view name) {
  std::string text;
  for (char c : name)
    if (c != ' ') text += c;

  RebuildNames names;
  const std::size_t first = text.find(';');
  if (first == std::string::npos) {
    names.data = names.index = names.save = text;
    return names;
  }
  names.data = text.substr(0, first);
  const std::string rest = text.substr(first + 1);
  const std::size_t second = rest.find(';');
  if (second == std::string::npos) {
    names.index = names.save = rest;
  } else {
    names.index = rest.substr(0, second);
    names.save = rest.substr(second + 1);
  }
  // Without a place of its own the save copy stays beside the data file.
  if (names.save == names.index) names.save = names.data;
  return names;
}

}  // namespace talwyn

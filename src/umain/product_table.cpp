#include "pelvanox/key_bytes.hpp"
#include "umain/umain.hpp"

namespace pelvanox::umain {

const std::array<ProgrammZeile, 4> ProgrammTabelle = {{
    {u"Software\\Quendal-Software\\Vantora", key::kKeyBytes[0]},
    {u"Software\\Quendal-Software\\Pellino", key::kKeyBytes[1]},
    {u"Software\\Quendal-Software\\Ordexa", key::kKeyBytes[2]},
    {u"Software\\Quendal-Software\\Merkova", key::kKeyBytes[3]},
}};

std::size_t ZeileFuer(std::int32_t programm) {
  return programm >= 0 && programm <= 2 ? static_cast<std::size_t>(programm) : 3;
}

}  // namespace pelvanox::umain

/*
 * Defines table equality by id and joins the String() texts of a list of tables for logs and
 * exceptions.
 */
#include "lsm/table.h"

namespace krill {

bool operator==(const Table& a, const Table& b) { return a.GetTableID() == b.GetTableID(); }

std::string stringifyTableList(std::vector<std::shared_ptr<Table>> tables) {
  std::string out;
  for (const auto& table : tables) {
    out += " | ";
    out += table->String();
    out += " | ";
  }
  return out;
}

}  // namespace krill

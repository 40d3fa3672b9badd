// The migration scripts of sql/, compiled into the program at build time (the generated
// source defines these from the .sql files byte for byte).
#pragma once

#include <string_view>

namespace kestrova::db::embedded_sql {

extern const std::string_view sql_0001_initial;
extern const std::string_view sql_0002_lottery_draw;

}  // namespace kestrova::db::embedded_sql

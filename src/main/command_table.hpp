// The command table: the one handler both shell backends call for every page request.
#pragma once

#include <span>
#include <string_view>

#include "shell/app.hpp"

namespace kestrova::command_table {

// Answers the request and returns true for a known command; returns false, with the
// responder untouched, for any other name.
bool dispatch_command(shell::Request& request, shell::AppHandle& app);

// The names of the table, in declared order.
[[nodiscard]] std::span<const std::string_view> command_names();

}  // namespace kestrova::command_table

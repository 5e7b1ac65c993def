// The server's version text, in one place for the three that show it: the reply to the
// "version" request (protocol/), "--version" of tessaline_ledger (app/) and of tes_lg_journal
// (tools/, which may not use protocol/).
#pragma once

#include <string_view>

namespace ledger {

inline constexpr std::string_view kVersionText = "Quorbell's Tessaline_Ledger Version 1.4";

}  // namespace ledger

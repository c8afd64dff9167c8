#pragma once
// nlohmann-json's two document classes, and the parser its own `_json` literal instantiates, compiled
// once for the whole program (shared/jsonextern.cpp): without these declarations every file that
// includes the library compiles them again, which was most of a test's build time. Include this in
// place of <nlohmann/json.hpp>.
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template nlohmann::json nlohmann::json::parse<const char *>(const char *, const char *,
                                                                   nlohmann::json::parser_callback_t, bool, bool);

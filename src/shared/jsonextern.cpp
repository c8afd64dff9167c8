/*
 * Instantiates the JSON templates that the header declares extern, so both lists must match.
 */
#include "jsonextern.h"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
template nlohmann::json nlohmann::json::parse<const char *>(const char *, const char *,
                                                            nlohmann::json::parser_callback_t, bool, bool);

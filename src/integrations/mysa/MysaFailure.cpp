/*
 * Picks whichever failure the variant holds and returns its description; a transport failure shows
 * the network layer's text unchanged.
 */
#include "integrations/mysa/MysaFailure.h"

QString describe(const MysaFailure &failure)
{
    if (const auto *error = std::get_if<MysaError>(&failure))
        return error->description();
    if (const auto *error = std::get_if<CognitoSRPError>(&failure))
        return describe(*error);
    return std::get<MysaTransportError>(failure).description;
}

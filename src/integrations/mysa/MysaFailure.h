#pragma once

#include "integrations/mysa/CognitoSRPError.h"
#include "integrations/mysa/MysaError.h"

#include <QNetworkReply>
#include <QString>

#include <variant>

// A request that got no HTTP answer: no network, refused connection, time-out,
// TLS failure. The description is the network layer's own.
struct MysaTransportError
{
    QNetworkReply::NetworkError code = QNetworkReply::UnknownNetworkError;
    QString description;

    bool operator==(const MysaTransportError &) const = default;
};

// Why a sign-in or a device fetch ended without a result.
using MysaFailure = std::variant<MysaError, CognitoSRPError, MysaTransportError>;

// The user-facing description of any of them.
QString describe(const MysaFailure &failure);

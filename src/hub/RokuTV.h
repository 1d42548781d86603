#pragma once

#include <QString>

#include <memory>

class RokuController;

// One discovered television.
struct RokuTV
{
    QString id; // the serial number
    QString name;
    QString ip;
    bool powerOn = false;
    std::shared_ptr<RokuController> controller;

    bool operator==(const RokuTV &) const = default;
};

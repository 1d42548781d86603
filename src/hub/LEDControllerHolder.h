#pragma once

#include <memory>

class LEDStripController;

// Whoever drives the LED strip for HomeKit (the HomeKit bridge): the
// Bluetooth scanner hands it the strip's controller when the strip's write
// characteristic is found and takes it back when the strip disconnects.
// Main thread only.
class LEDControllerHolder
{
public:
    virtual ~LEDControllerHolder() = default;

    virtual std::shared_ptr<LEDStripController> ledController() const = 0;
    // An empty pointer clears it.
    virtual void setLedController(std::shared_ptr<LEDStripController> controller) = 0;
};

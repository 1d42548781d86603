#pragma once

// The protocol's status codes in characteristic responses.
namespace HapStatus {
enum : int {
    Success = 0,
    InsufficientPrivileges = -70401,
    ReadOnly = -70404,
    WriteOnly = -70405,
    NotificationNotSupported = -70406,
    OutOfResources = -70407,
    ResourceDoesNotExist = -70409,
    InvalidValue = -70410,
};
}

#pragma once

// Told of every connection the health-check responder accepts.
class IExternalHealthCheckNotifications {
public:
    virtual ~IExternalHealthCheckNotifications() = default;
    // Runs on the responder's acceptor thread and must return quickly.
    virtual void onExternalHealthCheck() = 0;
};

#pragma once
// A private Xvfb (1920x1080, 24 bits) for the process's benchmarks, never the user's display.
#include <sys/types.h>

#include <string>

class PrivateXvfb {
public:
    static PrivateXvfb& shared() {
        static PrivateXvfb server;
        return server;
    }
    const std::string& display() const { return display_; }
    ~PrivateXvfb();

private:
    PrivateXvfb();
    pid_t pid_ = -1;
    std::string display_;
};


// What the fake devices' threads share: they must answer inside the link's
// 10 ms wait.
#pragma once

#include <thread>

#include <pthread.h>
#include <sched.h>

// On a loaded machine a device of ordinary priority can miss the link's
// 10 ms wait; without the privilege it simply stays ordinary.
inline void raiseDevicePriority(std::thread& device) {
    sched_param priority{};
    priority.sched_priority = 1;
    ::pthread_setschedparam(device.native_handle(), SCHED_FIFO, &priority);
}

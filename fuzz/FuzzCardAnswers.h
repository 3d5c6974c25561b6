#pragma once
// Card answers from fuzz bytes: every exchange of `op` takes one length byte, then that many
// bytes (fewer where the input ends); length 0xFF, or no byte left, is a failed exchange.
// `at` is where the next answer starts and moves on with each one.

#include "sim/nfc/ScriptedDriver.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

inline void answerFromFuzzBytes(Sim::ScriptedDriver& driver, Sim::ScriptedDriver::Op op, const uint8_t* data,
                                size_t size, size_t& at)
{
    driver.always(op).respond([data, size, &at](const Sim::ScriptedDriver::Call&,
                                                Sim::ScriptedDriver::Answer& answer) {
        if (at >= size) {
            answer.result = false;
            return;
        }
        const size_t n = data[at++];
        if (n == 0xFF) {
            answer.result = false;
            return;
        }
        const size_t take = std::min(n, size - at);
        answer.response.assign(data + at, data + at + take);
        at += take;
    });
}

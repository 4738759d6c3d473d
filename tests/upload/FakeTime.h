// SPDX-License-Identifier: GPL-3.0-or-later
// Time and a link for tests that must not wait: a clock that moves on only
// when a loop sleeps on it, and a link that answers as it is scripted.
#pragma once

#include "upload/Clock.h"
#include "upload/Link.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace UploadTest {

// Stands still until a loop sleeps on it: the sleep ends at once, and the
// clock moves on to what the loop waited for when nothing arrived.
class TFakeClock : public KelvoUpload::TClock {
public:
    TimePoint Time{std::chrono::hours(1)};
    // Runs before each sleep: a test with fake devices waits there until
    // they have served what was sent, so that their answers are in.
    std::function<void()> BeforeSleep;

    TimePoint Now() const override { return Time; }
    std::chrono::nanoseconds SleepFor(TimePoint Due) const override;
    void SleptUntil(TimePoint Due) override;
};

// A link without a network: what is sent is kept, and each datagram is
// answered at once with what Answer gives (none: no answer). Its
// descriptor is readable while an answer waits.
class TScriptedLink : public KelvoUpload::TLink {
public:
    // The datagram's bytes and its number on this link, from 0.
    using TAnswer = std::function<std::optional<std::string>(const std::string& Datagram, int Index)>;
    explicit TScriptedLink(TAnswer Answer = {});
    ~TScriptedLink() override;
    TScriptedLink(const TScriptedLink&) = delete;
    TScriptedLink& operator=(const TScriptedLink&) = delete;

    TAnswer Answer;
    // An open that fails with this errno, leaving the link without a socket.
    std::optional<int> OpenError;

    // What was sent, kept here too when given: it outlives the link.
    std::vector<std::string>* Record = nullptr;
    std::vector<std::string> Sent;
    int Opens = 0;

    void Open(const std::optional<unsigned>& Address) override;
    bool Active() const override { return FActive; }
    void Close() override;
    int Send(const void* Data, int Len) override;
    bool ReplyQueued() override;
    bool Stalled() const override { return false; }
    int Receive(void* Data, int Len) override;
    int DiscardQueued() override;
    int Handle() const override { return FActive ? FEvent : -1; }

private:
    void Signal();
    std::deque<std::string> FQueue;
    bool FActive = false;
    int FEvent = -1;  // an eventfd, readable while FQueue holds a datagram
};

}  // namespace UploadTest

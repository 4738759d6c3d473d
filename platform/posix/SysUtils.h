// SPDX-License-Identifier: GPL-3.0-or-later
// Error types of the program. Every error carries its whole message: what()
// gives it as a C string, Message() as bytes (a message may quote a text that
// holds a NUL).
#pragma once

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message)
        : std::runtime_error(message), FMessage(message) {}
    const std::string& Message() const { return FMessage; }

private:
    std::string FMessage;
};

// A broken assertion; the message reads "<message> (<source file>, line <n>)".
class EAssertionFailed : public Exception {
public:
    EAssertionFailed(const std::string& message, const std::string& sourceFile, int line)
        : Exception(message + " (" + sourceFile + ", line " + std::to_string(line) + ")") {}
};

// A text that should have held a number did not.
class EConvertError : public Exception {
public:
    explicit EConvertError(const std::string& message) : Exception(message) {}
};

// Reads a whole decimal integer, with an optional sign and no blanks, as the
// program's fields hold them. Raises EConvertError "'<text>' is not a valid
// integer value" for anything else, values beyond 32 bits included.
int StrToInt(const std::string& text);

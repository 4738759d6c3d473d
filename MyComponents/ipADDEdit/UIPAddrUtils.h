// SPDX-License-Identifier: GPL-3.0-or-later
// Rules for IPv4 addresses written as text.
//
// Dotted text is an address as a person writes it ("192.168.1.173"); triplet
// text is the same address as twelve digits, three per octet
// ("192168001173"). Every routine works on bytes: a text may hold any byte,
// NUL included. Pieces and positions are counted from 1.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

using CharSet = std::bitset<256>;

// The n-th piece of text between separators; empty when there is no such piece.
std::string ExtractField(const std::string& text, int n, char separator);

// How often c occurs in text.
int CountChar(const std::string& text, char c);

// text without the characters that are members of set.
std::string RemoveChars(const std::string& text, const CharSet& set);

// True when no character lies outside '0'..'9' (also for the empty text).
bool IsAllDigits(const std::string& text);

// Dotted text to triplet text. Refuses a text longer than 15 characters or
// without exactly three dots (EAssertionFailed), and a piece that is empty,
// longer than 3 characters or has a leading zero (Exception).
std::string IPStrToTriplets(const std::string& ipStr);

// Refuses a triplet text that is not 12 characters long (EAssertionFailed),
// an octet with a non-digit or above 255 (Exception). ipStr only fills the
// messages.
void CheckTriplets(const std::string& triplets, const std::string& ipStr);

// Returns only when ipStr is a well-formed dotted-quad address.
void ValidateIPStr(const std::string& ipStr);

// The value of octet 1..4 of a well-formed address, 0 for other octet numbers.
int GetIPOctet(const std::string& ipStr, std::uint8_t octet);

// Hex text for the test drivers' line protocol (arbitrary bytes on one line).
#pragma once

#include <string>

inline std::string from_hex(const std::string& h) {
    std::string out;
    for (std::size_t k = 0; k + 1 < h.size(); k += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(k, 2), nullptr, 16)));
    return out;
}

inline std::string to_hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Prints the descriptor checksum of each hex-encoded line of stdin, "-" when there is none,
// for the checksum model in tools/ to compare with its own.
#include <script/descriptor.h>
#include <util/strencodings.h>

#include <iostream>
#include <string>

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto bytes = ParseHex<char>(line);
        const std::string sum = DescriptorChecksum(Span<const char>{bytes.data(), bytes.size()});
        std::cout << (sum.empty() ? "-" : sum) << "\n";
    }
    return 0;
}

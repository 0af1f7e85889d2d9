// Puts a certificate authority (a PEM file) into the current user's Root store, as a person
// does who trusts it: the tests' authority, so that WinHTTP accepts the loopback servers.
//   npq-trust.exe AUTHORITY.pem
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: npq-trust AUTHORITY.pem\n");
        return 64;
    }
    std::FILE* file = std::fopen(argv[1], "rb");
    if (!file) {
        std::fprintf(stderr, "npq-trust: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<char> pem(1 << 16);
    const std::size_t length = std::fread(pem.data(), 1, pem.size() - 1, file);
    std::fclose(file);
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(length), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
        std::fprintf(stderr, "npq-trust: %s holds no certificate\n", argv[1]);
        return 1;
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(length), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr) ||
        !CertAddEncodedCertificateToSystemStoreW(L"Root", der.data(), size)) {
        std::fprintf(stderr, "npq-trust: the certificate was not added (error %lu)\n",
                     GetLastError());
        return 1;
    }
    return 0;
}

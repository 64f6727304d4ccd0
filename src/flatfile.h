#ifndef VORLENT_FLATFILE_H
#define VORLENT_FLATFILE_H


#include <cstdint>
#include <string>

/** A position in a numbered file of a sequence; nFile -1 means no position. */
struct FlatFilePos {
    int32_t nFile{-1};
    uint32_t nPos{0};


    FlatFilePos() = default;
    FlatFilePos(int nFileIn, unsigned int nPosIn) : nFile(nFileIn), nPos(nPosIn) {}

    friend bool operator==(const FlatFilePos& a, const FlatFilePos& b) { return (a.nFile == b.nFile && a.nPos == b.nPos); }
    friend bool operator!=(const FlatFilePos& a, const FlatFilePos& b) { return !(a == b); }

    void SetNull()
    {
        nFile = -1;
        nPos = 0;
    }
    bool IsNull() const { return (nFile == -1); }

    std::string ToString() const;
};

#endif // VORLENT_FLATFILE_H

#ifndef VORLENT_SERIALIZE_H
#define VORLENT_SERIALIZE_H

// The binary encoding of every file and peer message. Integers are little-endian two's
// complement; lengths and counts are CompactSize; containers never reserve more than
// MAX_VECTOR_ALLOCATE bytes ahead of the data actually read.
//
// A stream is any object with write(Span<const std::byte>) or read(Span<std::byte>) (which
// fills the span or throws). Decoding errors throw StreamError; an object being read may be
// left half-filled and is to be discarded.

#include <crypto/common.h>
#include <span.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

/** The largest CompactSize accepted with the range check on, so the largest length of any container. */
static constexpr uint64_t MAX_SIZE = 0x02000000;

/** The most bytes a container read reserves ahead of the data actually read. */
static constexpr uint64_t MAX_VECTOR_ALLOCATE = 5000000;

/**
 * The one exception type of decoding and stream errors. It is a std::ios_base::failure (callers
 * catch that) whose what() is exactly the message; libstdc++'s own what() would append
 * ": iostream error".
 */
class StreamError : public std::ios_base::failure
{
public:
    explicit StreamError(const std::string& msg) : std::ios_base::failure(msg), m_msg(msg) {}
    const char* what() const noexcept override { return m_msg.what(); }

private:
    std::runtime_error m_msg; // copies share the text without allocating
};

/** Tag of constructors that read the object from a stream. */
struct deserialize_type {
};
constexpr deserialize_type deserialize{};

/** Element types whose containers are read and written as raw bytes. */
template <typename T>
concept BasicByte = std::same_as<T, unsigned char> || std::same_as<T, char> || std::same_as<T, std::byte>;

// Fixed-width integers, the lowest building blocks.
template <typename Stream>
inline void ser_writedata8(Stream& s, uint8_t obj)
{
    s.write(std::as_bytes(Span<const uint8_t>{&obj, 1}));
}
template <typename Stream>
inline void ser_writedata16(Stream& s, uint16_t obj)
{
    unsigned char buf[2];
    WriteLE16(buf, obj);
    s.write(std::as_bytes(Span<const unsigned char>{buf}));
}
template <typename Stream>
inline void ser_writedata32(Stream& s, uint32_t obj)
{
    unsigned char buf[4];
    WriteLE32(buf, obj);
    s.write(std::as_bytes(Span<const unsigned char>{buf}));
}
template <typename Stream>
inline void ser_writedata64(Stream& s, uint64_t obj)
{
    unsigned char buf[8];
    WriteLE64(buf, obj);
    s.write(std::as_bytes(Span<const unsigned char>{buf}));
}
template <typename Stream>
inline uint8_t ser_readdata8(Stream& s)
{
    uint8_t obj;
    s.read(std::as_writable_bytes(Span<uint8_t>{&obj, 1}));
    return obj;
}
template <typename Stream>
inline uint16_t ser_readdata16(Stream& s)
{
    unsigned char buf[2];
    s.read(std::as_writable_bytes(Span<unsigned char>{buf}));
    return ReadLE16(buf);
}
template <typename Stream>
inline uint32_t ser_readdata32(Stream& s)
{
    unsigned char buf[4];
    s.read(std::as_writable_bytes(Span<unsigned char>{buf}));
    return ReadLE32(buf);
}
template <typename Stream>
inline uint64_t ser_readdata64(Stream& s)
{
    unsigned char buf[8];
    s.read(std::as_writable_bytes(Span<unsigned char>{buf}));
    return ReadLE64(buf);
}

// Basic types.
template <typename Stream> void Serialize(Stream& s, std::byte a) { ser_writedata8(s, uint8_t(a)); }
template <typename Stream> void Serialize(Stream& s, char a) { ser_writedata8(s, uint8_t(a)); }
template <typename Stream> void Serialize(Stream& s, int8_t a) { ser_writedata8(s, uint8_t(a)); }
template <typename Stream> void Serialize(Stream& s, uint8_t a) { ser_writedata8(s, a); }
template <typename Stream> void Serialize(Stream& s, int16_t a) { ser_writedata16(s, uint16_t(a)); }
template <typename Stream> void Serialize(Stream& s, uint16_t a) { ser_writedata16(s, a); }
template <typename Stream> void Serialize(Stream& s, int32_t a) { ser_writedata32(s, uint32_t(a)); }
template <typename Stream> void Serialize(Stream& s, uint32_t a) { ser_writedata32(s, a); }
template <typename Stream> void Serialize(Stream& s, int64_t a) { ser_writedata64(s, uint64_t(a)); }
template <typename Stream> void Serialize(Stream& s, uint64_t a) { ser_writedata64(s, a); }
template <typename Stream> void Serialize(Stream& s, bool a) { ser_writedata8(s, uint8_t(a ? 1 : 0)); }
template <typename Stream, BasicByte B, std::size_t N> void Serialize(Stream& s, const B (&a)[N]) { s.write(MakeByteSpan(a)); }
template <typename Stream, BasicByte B, std::size_t N> void Serialize(Stream& s, const std::array<B, N>& a) { s.write(MakeByteSpan(a)); }
template <typename Stream, typename B, std::size_t N>
    requires BasicByte<std::remove_const_t<B>>
void Serialize(Stream& s, std::span<B, N> span) { s.write(std::as_bytes(span)); }

template <typename Stream> void Unserialize(Stream& s, std::byte& a) { a = std::byte(ser_readdata8(s)); }
template <typename Stream> void Unserialize(Stream& s, char& a) { a = char(ser_readdata8(s)); }
template <typename Stream> void Unserialize(Stream& s, int8_t& a) { a = int8_t(ser_readdata8(s)); }
template <typename Stream> void Unserialize(Stream& s, uint8_t& a) { a = ser_readdata8(s); }
template <typename Stream> void Unserialize(Stream& s, int16_t& a) { a = int16_t(ser_readdata16(s)); }
template <typename Stream> void Unserialize(Stream& s, uint16_t& a) { a = ser_readdata16(s); }
template <typename Stream> void Unserialize(Stream& s, int32_t& a) { a = int32_t(ser_readdata32(s)); }
template <typename Stream> void Unserialize(Stream& s, uint32_t& a) { a = ser_readdata32(s); }
template <typename Stream> void Unserialize(Stream& s, int64_t& a) { a = int64_t(ser_readdata64(s)); }
template <typename Stream> void Unserialize(Stream& s, uint64_t& a) { a = ser_readdata64(s); }
template <typename Stream> void Unserialize(Stream& s, bool& a) { a = ser_readdata8(s) != 0; }
template <typename Stream, BasicByte B, std::size_t N> void Unserialize(Stream& s, B (&a)[N]) { s.read(MakeWritableByteSpan(a)); }
template <typename Stream, BasicByte B, std::size_t N> void Unserialize(Stream& s, std::array<B, N>& a) { s.read(MakeWritableByteSpan(a)); }
template <typename Stream, BasicByte B, std::size_t N> void Unserialize(Stream& s, std::span<B, N> span) { s.read(std::as_writable_bytes(span)); }

// CompactSize: 0-252 in one byte; 0xFD, 0xFE, 0xFF mark 2, 4 and 8 little-endian bytes.

/** 1, 3, 5 or 9: the encoded length of a CompactSize. */
constexpr unsigned int GetSizeOfCompactSize(uint64_t nSize)
{
    if (nSize < 253) return 1;
    if (nSize <= std::numeric_limits<uint16_t>::max()) return 3;
    if (nSize <= std::numeric_limits<uint32_t>::max()) return 5;
    return 9;
}

template <typename Stream>
void AppendCompactSize(Stream& os, uint64_t nSize)
{
    if (nSize < 253) {
        ser_writedata8(os, uint8_t(nSize));
    } else if (nSize <= std::numeric_limits<uint16_t>::max()) {
        ser_writedata8(os, 253);
        ser_writedata16(os, uint16_t(nSize));
    } else if (nSize <= std::numeric_limits<uint32_t>::max()) {
        ser_writedata8(os, 254);
        ser_writedata32(os, uint32_t(nSize));
    } else {
        ser_writedata8(os, 255);
        ser_writedata64(os, nSize);
    }
}

/** The same encoding as AppendCompactSize; the size counter adds the length without producing bytes. */
template <typename Stream>
void WriteCompactSize(Stream& os, uint64_t nSize)
{
    AppendCompactSize(os, nSize);
}

/**
 * Reads a CompactSize, refusing a longer form than the value needs and, with range_check,
 * values above MAX_SIZE.
 */
template <typename Stream>
uint64_t ReadCompactSize(Stream& is, bool range_check = true)
{
    const uint8_t chSize = ser_readdata8(is);
    uint64_t nSizeRet = 0;
    if (chSize < 253) {
        return chSize;
    } else if (chSize == 253) {
        nSizeRet = ser_readdata16(is);
        if (nSizeRet < 253) throw StreamError("non-canonical ReadCompactSize()");
        return nSizeRet; // at most 65,535, below MAX_SIZE
    } else if (chSize == 254) {
        nSizeRet = ser_readdata32(is);
        if (nSizeRet < 0x10000u) throw StreamError("non-canonical ReadCompactSize()");
    } else {
        nSizeRet = ser_readdata64(is);
        if (nSizeRet < 0x100000000ULL) throw StreamError("non-canonical ReadCompactSize()");
    }
    if (range_check && nSizeRet > MAX_SIZE) throw StreamError("ReadCompactSize(): size too large");
    return nSizeRet;
}

// VarInt: base-128 groups, most significant first, bit 7 set on all but the last, with an offset
// of one at each continuation so that every value has exactly one encoding.

enum class VarIntMode { DEFAULT, NONNEGATIVE_SIGNED };

template <VarIntMode Mode, typename I>
constexpr void CheckVarIntMode()
{
    static_assert(std::is_integral_v<I>);
    static_assert(Mode != VarIntMode::DEFAULT || std::is_unsigned_v<I>, "Unsigned type required with mode DEFAULT.");
    static_assert(Mode != VarIntMode::NONNEGATIVE_SIGNED || std::is_signed_v<I>, "Signed type required with mode NONNEGATIVE_SIGNED.");
}

template <typename Stream, VarIntMode Mode = VarIntMode::DEFAULT, typename I>
void WriteVarInt(Stream& os, I n)
{
    CheckVarIntMode<Mode, I>();
    unsigned char tmp[(sizeof(n) * 8 + 6) / 7];
    int len = 0;
    while (true) {
        tmp[len] = (n & 0x7F) | (len ? 0x80 : 0x00);
        if (n <= 0x7F) break;
        n = (n >> 7) - 1;
        len++;
    }
    do {
        ser_writedata8(os, tmp[len]);
    } while (len--);
}

template <typename Stream, VarIntMode Mode = VarIntMode::DEFAULT, typename I>
I ReadVarInt(Stream& is)
{
    CheckVarIntMode<Mode, I>();
    constexpr I max = std::numeric_limits<I>::max();
    I n = 0;
    while (true) {
        const unsigned char chData = ser_readdata8(is);
        if (n > (max >> 7)) throw StreamError("ReadVarInt(): size too large");
        n = (n << 7) | (chData & 0x7F);
        if (!(chData & 0x80)) return n;
        if (n == max) throw StreamError("ReadVarInt(): size too large");
        n++;
    }
}

// Formatters: Using<Formatter>(field) encodes one field by the formatter instead of its type's rule.

/** A reference to an object bound to the formatter that encodes it. */
template <typename Formatter, typename T>
class Wrapper
{
    static_assert(std::is_lvalue_reference_v<T>, "Wrapper holds a reference");

protected:
    T m_object;

public:
    explicit Wrapper(T obj) : m_object(obj) {}
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        Formatter().Ser(s, m_object);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        Formatter().Unser(s, m_object);
    }
};

template <typename Formatter, typename T>
static inline Wrapper<Formatter, T&> Using(T&& t)
{
    return Wrapper<Formatter, T&>(t);
}

#define VARINT_MODE(obj, mode) Using<VarIntFormatter<mode>>(obj)
#define VARINT(obj) Using<VarIntFormatter<VarIntMode::DEFAULT>>(obj)
#define COMPACTSIZE(obj) Using<CompactSizeFormatter<true>>(obj)
#define LIMITED_STRING(obj, n) Using<LimitedStringFormatter<n>>(obj)

template <VarIntMode Mode>
struct VarIntFormatter {
    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        WriteVarInt<Stream, Mode, std::remove_cv_t<I>>(s, v);
    }
    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        v = ReadVarInt<Stream, Mode, std::remove_cv_t<I>>(s);
    }
};

/** An unsigned value (or enum) in exactly Bytes bytes, little-endian or big-endian. */
template <int Bytes, bool BigEndian = false>
struct CustomUintFormatter {
    static_assert(Bytes > 0 && Bytes <= 8, "CustomUintFormatter Bytes out of range");
    static constexpr uint64_t MAX = 0xffffffffffffffffULL >> (8 * (8 - Bytes));

    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        using U = typename std::conditional_t<std::is_enum_v<I>, std::underlying_type<I>, std::common_type<I>>::type;
        const U u = static_cast<U>(v);
        if constexpr (std::is_signed_v<U>) {
            if (u < 0) throw StreamError("CustomUintFormatter value out of range");
        }
        if (uint64_t(u) > MAX) throw StreamError("CustomUintFormatter value out of range");
        unsigned char buf[8];
        if constexpr (BigEndian) {
            WriteBE64(buf, uint64_t(u));
            s.write(std::as_bytes(Span<const unsigned char>{buf + 8 - Bytes, Bytes}));
        } else {
            WriteLE64(buf, uint64_t(u));
            s.write(std::as_bytes(Span<const unsigned char>{buf, Bytes}));
        }
    }

    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        using U = typename std::conditional_t<std::is_enum_v<I>, std::underlying_type<I>, std::common_type<I>>::type;
        static_assert(std::numeric_limits<U>::max() >= MAX && std::numeric_limits<U>::min() <= 0, "Assigned type too small");
        unsigned char buf[8] = {};
        if constexpr (BigEndian) {
            s.read(std::as_writable_bytes(Span<unsigned char>{buf + 8 - Bytes, Bytes}));
            v = static_cast<I>(ReadBE64(buf));
        } else {
            s.read(std::as_writable_bytes(Span<unsigned char>{buf, Bytes}));
            v = static_cast<I>(ReadLE64(buf));
        }
    }
};

template <int Bytes>
using BigEndianFormatter = CustomUintFormatter<Bytes, true>;

/** An integer field as a CompactSize, refusing values that do not fit the field. */
template <bool RangeCheck>
struct CompactSizeFormatter {
    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        const uint64_t n = ReadCompactSize<Stream>(s, RangeCheck);
        if (n > uint64_t(std::numeric_limits<I>::max())) throw StreamError("CompactSize exceeds limit of type");
        v = static_cast<I>(n);
    }

    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        static_assert(std::is_unsigned_v<I>, "CompactSize only supported for unsigned integers");
        static_assert(std::numeric_limits<I>::max() <= std::numeric_limits<uint64_t>::max());
        WriteCompactSize<Stream>(s, v);
    }
};

/** A string refused on reading, before anything is allocated, when longer than Limit. */
template <std::size_t Limit>
struct LimitedStringFormatter {
    template <typename Stream>
    void Unser(Stream& s, std::string& v)
    {
        const uint64_t size = ReadCompactSize(s);
        if (size > Limit) throw StreamError("String length limit exceeded");
        v.resize(size);
        if (size != 0) s.read(MakeWritableByteSpan(v));
    }

    template <typename Stream>
    void Ser(Stream& s, const std::string& v)
    {
        s << v;
    }
};

/** Encodes by the type's own rule. */
struct DefaultFormatter {
    template <typename Stream, typename T>
    static void Ser(Stream& s, const T& t)
    {
        Serialize(s, t);
    }
    template <typename Stream, typename T>
    static void Unser(Stream& s, T& t)
    {
        Unserialize(s, t);
    }
};

/** A vector whose elements are encoded by the inner formatter: CompactSize count, then the elements. */
template <class Formatter>
struct VectorFormatter {
    template <typename Stream, typename V>
    void Ser(Stream& s, const V& v)
    {
        Formatter formatter;
        WriteCompactSize(s, v.size());
        for (const typename V::value_type& elem : v) {
            formatter.Ser(s, elem);
        }
    }

    template <typename Stream, typename V>
    void Unser(Stream& s, V& v)
    {
        using T = typename V::value_type;
        static_assert(sizeof(T) <= MAX_VECTOR_ALLOCATE);
        Formatter formatter;
        v.clear();
        const uint64_t size = ReadCompactSize(s);
        uint64_t allocated = 0;
        while (allocated < size) {
            // Reserve in steps so that a length the data does not back costs little memory.
            allocated = std::min(size, allocated + MAX_VECTOR_ALLOCATE / sizeof(T));
            v.reserve(allocated);
            while (v.size() < allocated) {
                if constexpr (std::is_same_v<V, std::vector<bool>>) {
                    bool elem;
                    formatter.Unser(s, elem);
                    v.push_back(elem);
                } else {
                    v.emplace_back();
                    formatter.Unser(s, v.back());
                }
            }
        }
    }
};

// Strings, containers and pointers.

template <typename Stream, typename C>
void Serialize(Stream& os, const std::basic_string<C>& str)
{
    WriteCompactSize(os, str.size());
    if (!str.empty()) os.write(MakeByteSpan(str));
}

template <typename Stream, typename C>
void Unserialize(Stream& is, std::basic_string<C>& str)
{
    const uint64_t nSize = ReadCompactSize(is);
    str.resize(nSize);
    if (nSize != 0) is.read(MakeWritableByteSpan(str));
}

template <typename Stream, typename T, typename A>
void Serialize(Stream& os, const std::vector<T, A>& v)
{
    if constexpr (BasicByte<T>) {
        WriteCompactSize(os, v.size());
        if (!v.empty()) os.write(MakeByteSpan(v));
    } else {
        Serialize(os, Using<VectorFormatter<DefaultFormatter>>(v));
    }
}

/** Replaces v by the next nSize bytes, one read per chunk: never more than MAX_VECTOR_ALLOCATE
 *  bytes ahead of the data read. */
template <typename Stream, BasicByte T, typename A>
void UnserializeBytes(Stream& is, std::vector<T, A>& v, uint64_t nSize)
{
    v.clear();
    uint64_t i = 0;
    while (i < nSize) {
        const uint64_t blk = std::min(nSize - i, MAX_VECTOR_ALLOCATE);
        v.resize(i + blk);
        is.read(std::as_writable_bytes(Span<T>{v.data() + i, static_cast<std::size_t>(blk)}));
        i += blk;
    }
}

template <typename Stream, typename T, typename A>
void Unserialize(Stream& is, std::vector<T, A>& v)
{
    if constexpr (BasicByte<T>) {
        UnserializeBytes(is, v, ReadCompactSize(is));
    } else {
        Unserialize(is, Using<VectorFormatter<DefaultFormatter>>(v));
    }
}

template <typename Stream, typename K, typename T>
void Serialize(Stream& os, const std::pair<K, T>& item)
{
    Serialize(os, item.first);
    Serialize(os, item.second);
}

template <typename Stream, typename K, typename T>
void Unserialize(Stream& is, std::pair<K, T>& item)
{
    Unserialize(is, item.first);
    Unserialize(is, item.second);
}

template <typename Stream, typename K, typename T, typename Pred, typename A>
void Serialize(Stream& os, const std::map<K, T, Pred, A>& m)
{
    WriteCompactSize(os, m.size());
    for (const auto& entry : m) Serialize(os, entry);
}

/** The first of two equal keys wins, so the map may hold fewer entries than its count. */
template <typename Stream, typename K, typename T, typename Pred, typename A>
void Unserialize(Stream& is, std::map<K, T, Pred, A>& m)
{
    m.clear();
    const uint64_t nSize = ReadCompactSize(is);
    auto mi = m.begin();
    for (uint64_t i = 0; i < nSize; i++) {
        std::pair<K, T> item;
        Unserialize(is, item);
        mi = m.insert(mi, std::move(item));
    }
}

template <typename Stream, typename K, typename Pred, typename A>
void Serialize(Stream& os, const std::set<K, Pred, A>& m)
{
    WriteCompactSize(os, m.size());
    for (const auto& entry : m) Serialize(os, entry);
}

/** Equal elements collapse, so the set may hold fewer than its count. */
template <typename Stream, typename K, typename Pred, typename A>
void Unserialize(Stream& is, std::set<K, Pred, A>& m)
{
    m.clear();
    const uint64_t nSize = ReadCompactSize(is);
    auto it = m.begin();
    for (uint64_t i = 0; i < nSize; i++) {
        K key;
        Unserialize(is, key);
        it = m.insert(it, std::move(key));
    }
}

/** Immutable shared objects (transactions) are written as the object; a null pointer is never written. */
template <typename Stream, typename T>
void Serialize(Stream& os, const std::shared_ptr<const T>& p)
{
    Serialize(os, *p);
}

template <typename Stream, typename T>
void Unserialize(Stream& is, std::shared_ptr<const T>& p)
{
    p = std::make_shared<const T>(deserialize, is);
}

// Classes with their own members.

template <typename Stream, typename T>
concept Serializable = requires(T a, Stream s) { a.Serialize(s); };
template <typename Stream, typename T>
    requires Serializable<Stream, T>
void Serialize(Stream& os, const T& a)
{
    a.Serialize(os);
}

template <typename Stream, typename T>
concept Unserializable = requires(T a, Stream s) { a.Unserialize(s); };
template <typename Stream, typename T>
    requires Unserializable<Stream, T>
void Unserialize(Stream& is, T&& a)
{
    a.Unserialize(is);
}

template <typename Stream, typename... Args>
void SerializeMany(Stream& s, const Args&... args)
{
    (::Serialize(s, args), ...);
}

template <typename Stream, typename... Args>
inline void UnserializeMany(Stream& s, Args&&... args)
{
    (::Unserialize(s, args), ...);
}

/** Marker under which SerializationOps writes the fields. */
struct ActionSerialize {
    static constexpr bool ForRead() { return false; }

    template <typename Stream, typename... Args>
    static void SerReadWriteMany(Stream& s, const Args&... args)
    {
        ::SerializeMany(s, args...);
    }
    template <typename Stream, typename Type, typename Fn>
    static void SerRead(Stream& s, Type&&, Fn&&)
    {
    }
    template <typename Stream, typename Type, typename Fn>
    static void SerWrite(Stream& s, Type&& obj, Fn&& fn)
    {
        fn(s, std::forward<Type>(obj));
    }
};

/** Marker under which SerializationOps reads the fields. */
struct ActionUnserialize {
    static constexpr bool ForRead() { return true; }

    template <typename Stream, typename... Args>
    static void SerReadWriteMany(Stream& s, Args&&... args)
    {
        ::UnserializeMany(s, args...);
    }
    template <typename Stream, typename Type, typename Fn>
    static void SerRead(Stream& s, Type&& obj, Fn&& fn)
    {
        fn(s, std::forward<Type>(obj));
    }
    template <typename Stream, typename Type, typename Fn>
    static void SerWrite(Stream& s, Type&&, Fn&&)
    {
    }
};

/** The base-class part of an object, keeping its constness, for READWRITE of a base's fields. */
template <typename Out, typename In>
Out& AsBase(In& x)
{
    static_assert(std::is_base_of_v<Out, In>);
    return x;
}
template <typename Out, typename In>
const Out& AsBase(const In& x)
{
    static_assert(std::is_base_of_v<Out, In>);
    return x;
}

/** Lists the fields once, for both directions, inside SerializationOps. */
#define READWRITE(...) (ser_action.SerReadWriteMany(s, __VA_ARGS__))
/** Runs code only when reading (obj is writable there) or only when writing. */
#define SER_READ(obj, code) ser_action.SerRead(s, obj, [&](Stream& s, std::remove_const_t<Type>& obj) { code; })
#define SER_WRITE(obj, code) ser_action.SerWrite(s, obj, [&](Stream& s, const Type& obj) { code; })

/** Ser and Unser of a formatter for cls, both through one SerializationOps(obj, s, ser_action) body. */
#define FORMATTER_METHODS(cls, obj)                                                     \
    template <typename Stream>                                                          \
    static void Ser(Stream& s, const cls& obj)                                          \
    {                                                                                   \
        SerializationOps(obj, s, ActionSerialize{});                                    \
    }                                                                                   \
    template <typename Stream>                                                          \
    static void Unser(Stream& s, cls& obj)                                              \
    {                                                                                   \
        SerializationOps(obj, s, ActionUnserialize{});                                  \
    }                                                                                   \
    template <typename Stream, typename Type, typename Operation>                       \
    static void SerializationOps(Type& obj, Stream& s, Operation ser_action)

/**
 * Serialize and Unserialize members of cls from one field list:
 *   SERIALIZE_METHODS(CPoint, obj) { READWRITE(obj.x, obj.y); }
 */
#define SERIALIZE_METHODS(cls, obj)                                                     \
    template <typename Stream>                                                          \
    void Serialize(Stream& s) const                                                     \
    {                                                                                   \
        static_assert(std::is_same_v<const cls&, decltype(*this)>, "Serialize type mismatch"); \
        Ser(s, *this);                                                                  \
    }                                                                                   \
    template <typename Stream>                                                          \
    void Unserialize(Stream& s)                                                         \
    {                                                                                   \
        static_assert(std::is_same_v<cls&, decltype(*this)>, "Unserialize type mismatch"); \
        Unser(s, *this);                                                                \
    }                                                                                   \
    FORMATTER_METHODS(cls, obj)

// Size computation.

/** An output stream that stores nothing and counts the bytes written to it. */
class SizeComputer
{
protected:
    uint64_t m_size{0};

public:
    SizeComputer() = default;

    void write(Span<const std::byte> src) { m_size += src.size(); }

    /** Adds bytes known to be written without producing them. */
    void seek(uint64_t num) { m_size += num; }

    template <typename T>
    SizeComputer& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }

    uint64_t size() const { return m_size; }
};

inline void WriteCompactSize(SizeComputer& s, uint64_t nSize) { s.seek(GetSizeOfCompactSize(nSize)); }

/** The encoded length of t in bytes, computed without building the encoding. */
template <typename T>
uint64_t GetSerializeSize(const T& t)
{
    return (SizeComputer() << t).size();
}

// Serialisation parameters: values that an encoding depends on but that are not part of the object.

/**
 * A stream that adds a parameter to the stream it wraps. Nested adaptors answer GetParams with
 * their own parameter when it is of the asked type and ask the wrapped stream otherwise.
 */
template <typename SubStream, typename Params>
class ParamsStream
{
    const Params& m_params;
    // A reference when wrapping a named stream, the adaptor itself when wrapping a temporary one.
    SubStream m_substream;

public:
    ParamsStream(SubStream&& substream, const Params& params)
        : m_params{params}, m_substream{std::forward<SubStream>(substream)}
    {
    }

    template <typename U>
    ParamsStream& operator<<(const U& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
    template <typename U>
    ParamsStream& operator>>(U&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
    void write(Span<const std::byte> src) { GetStream().write(src); }
    void read(Span<std::byte> dst) { GetStream().read(dst); }
    void ignore(std::size_t num) { GetStream().ignore(num); }
    bool eof() const { return GetStream().eof(); }
    std::size_t size() const { return GetStream().size(); }

    /** The parameter of type P, from this adaptor or one it wraps. */
    template <typename P>
    const auto& GetParams() const
    {
        if constexpr (std::is_convertible_v<Params, P>) {
            return m_params;
        } else {
            return m_substream.template GetParams<P>();
        }
    }

    /** The innermost stream, below every adaptor. */
    auto& GetStream()
    {
        if constexpr (requires { m_substream.GetStream(); }) {
            return m_substream.GetStream();
        } else {
            return m_substream;
        }
    }
    const auto& GetStream() const
    {
        if constexpr (requires { m_substream.GetStream(); }) {
            return m_substream.GetStream();
        } else {
            return m_substream;
        }
    }
};

template <typename Substream, typename Params>
ParamsStream(Substream&&, const Params&) -> ParamsStream<Substream, Params>;

/** An object bound to a parameter; written or read through a ParamsStream over any stream. */
template <typename Params, typename T>
class ParamsWrapper
{
    const Params& m_params;
    T& m_object;

public:
    explicit ParamsWrapper(const Params& params, T& obj) : m_params{params}, m_object{obj} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ParamsStream ss{s, m_params};
        ::Serialize(ss, m_object);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ParamsStream ss{s, m_params};
        ::Unserialize(ss, m_object);
    }
};

/** Inside a parameter class: params(obj) binds obj to the parameter. */
#define SER_PARAMS_OPFUNC                                                               \
    template <typename T>                                                               \
    auto operator()(T&& t) const                                                        \
    {                                                                                   \
        return ParamsWrapper{*this, t};                                                 \
    }

/** Inside SerializationOps: the stream's parameter of the given type. */
#define SER_PARAMS(type) (s.template GetParams<type>())

#endif // VORLENT_SERIALIZE_H

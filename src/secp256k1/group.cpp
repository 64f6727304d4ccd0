/*
 * Compares an x coordinate with a Jacobian point and converts public keys to and from bytes.
 * Parsing takes the 33-byte and 65-byte forms and demands coordinates below p on the curve; on
 * failure elem may already be overwritten.
 */
#include <secp256k1/group.h>

int secp256k1_gej_eq_x_var(const secp256k1_fe* x, const secp256k1_gej* a)
{
    secp256k1_fe r;
    VERIFY_CHECK(!a->infinity);
    // Tests x * z^2 == a.x instead of x == a.x / z^2, which saves an inversion.
    secp256k1_fe_sqr(&r, &a->z);
    secp256k1_fe_mul(&r, &r, x);
    return secp256k1_fe_equal(&r, &a->x);
}

int secp256k1_eckey_pubkey_parse(secp256k1_ge* elem, const unsigned char* pub, size_t size)
{
    if (size == 33 && (pub[0] == 0x02 || pub[0] == 0x03)) {
        secp256k1_fe x;
        return secp256k1_fe_set_b32_limit(&x, pub + 1) && secp256k1_ge_set_xo_var(elem, &x, pub[0] == 0x03);
    }
    if (size == 65 && (pub[0] == 0x04 || pub[0] == 0x06 || pub[0] == 0x07)) {
        secp256k1_fe x, y;
        if (!secp256k1_fe_set_b32_limit(&x, pub + 1) || !secp256k1_fe_set_b32_limit(&y, pub + 33)) return 0;
        secp256k1_ge_set_xy(elem, &x, &y);
        // Tag 0x06 promises an even y and 0x07 an odd one.
        if ((pub[0] == 0x06 || pub[0] == 0x07) && secp256k1_fe_is_odd(&y) != (pub[0] == 0x07)) return 0;
        return secp256k1_ge_is_valid_var(elem);
    }
    return 0;
}

void secp256k1_eckey_pubkey_serialize(secp256k1_ge* elem, unsigned char* pub, size_t* size, int compressed)
{
    VERIFY_CHECK(!elem->infinity);
    // Normalizes the caller's point in place, as byte output and parity need.
    secp256k1_fe_normalize_var(&elem->x);
    secp256k1_fe_normalize_var(&elem->y);
    secp256k1_fe_get_b32(&pub[1], &elem->x);
    if (compressed) {
        *size = 33;
        pub[0] = secp256k1_fe_is_odd(&elem->y) ? 0x03 : 0x02;
    } else {
        *size = 65;
        pub[0] = 0x04;
        secp256k1_fe_get_b32(&pub[33], &elem->y);
    }
}

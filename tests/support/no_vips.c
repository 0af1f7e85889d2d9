/* A library under libvips's name that has none of its functions: a host that finds it must
 * store pictures as downloaded and say why, as it does where libvips is missing. */
int npq_no_vips(void) {
    return 0;
}

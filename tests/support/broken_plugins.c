/* Libraries that a host must refuse as plug-ins: one without the entry points, built with
 * NPQ_FAILING_PLUGIN unset, and one whose initialisation answers an error. */
#if defined(NPQ_FAILING_PLUGIN)
__attribute__((visibility("default"))) short NP_Initialize(void* browserFuncs, void* pluginFuncs) {
    (void)browserFuncs;
    (void)pluginFuncs;
    return 1; /* a generic error */
}
#else
__attribute__((visibility("default"))) int notAPlugin(void) {
    return 0;
}
#endif

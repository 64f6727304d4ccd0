/*
 * Defines the one cs_main object that the header declares.
 */
#include <kernel/cs_main.h>

RecursiveMutex cs_main;

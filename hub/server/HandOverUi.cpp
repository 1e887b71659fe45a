/*
 * Out-of-line destructor gives the abstract interface's virtual table one home.
 */
#include "HandOverUi.h"

HandOverUi::~HandOverUi() = default;

/* Diagnose(): what each controller answers and what the supervision knows. */
#ifndef PANTILTD_DIAGNOSE_H
#define PANTILTD_DIAGNOSE_H

#include "service.h"

GVariant *pantiltd_diagnose(struct pantiltd *d);

#endif

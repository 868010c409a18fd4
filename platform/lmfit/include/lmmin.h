// Levenberg-Marquardt least squares: lmfit's lmmin over MINPACK's lmdif.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    double ftol;       // relative error wanted in the sum of squares
    double xtol;       // relative error wanted in the parameters
    double gtol;       // orthogonality wanted between residuals and the Jacobian's columns
    double epsilon;    // step for the finite-difference Jacobian
    double stepbound;  // initial bound on steps
    int patience;      // at most patience * (n_par + 1) evaluations
    int scale_diag;    // 1: scale the parameters automatically
    FILE* msgfile;
    int verbosity;
    int n_maxpri;
    int m_maxpri;
} lm_control_struct;

typedef struct {
    double fnorm;  // norm of the residual vector at the end
    int nfev;      // evaluations made
    int outcome;   // MINPACK's info code
    int userbreak;
} lm_status_struct;

// 30 times the double machine epsilon for each tolerance and the step; step bound 100;
// patience 100; automatic scaling; no output.
extern const lm_control_struct lm_control_double;

// Fits `par` (n_par values, start values in, results out) so that the m_dat residuals that
// `evaluate` writes to fvec have the least sum of squares. `evaluate` may set *userbreak to
// stop the fit.
void lmmin(int n_par, double* par, int m_dat, const void* data,
           void (*evaluate)(const double* par, int m_dat, const void* data, double* fvec,
                            int* userbreak),
           const lm_control_struct* control, lm_status_struct* status);

#ifdef __cplusplus
}
#endif

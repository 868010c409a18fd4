#include "lmmin.h"

#include <cminpack.h>
#include <float.h>
#include <math.h>

#include <vector>

const lm_control_struct lm_control_double = {30 * DBL_EPSILON,
                                             30 * DBL_EPSILON,
                                             30 * DBL_EPSILON,
                                             30 * DBL_EPSILON,
                                             100.,
                                             100,
                                             1,
                                             NULL,
                                             0,
                                             -1,
                                             -1};

namespace {

struct Call {
    const void* data;
    void (*evaluate)(const double*, int, const void*, double*, int*);
    int userbreak = 0;
};

int residuals(void* p, int m, int /*n*/, const double* x, double* fvec, int /*iflag*/) {
    Call* call = static_cast<Call*>(p);
    call->evaluate(x, m, call->data, fvec, &call->userbreak);
    return call->userbreak ? -1 : 0;
}

}  // namespace

void lmmin(int n_par, double* par, int m_dat, const void* data,
           void (*evaluate)(const double* par, int m_dat, const void* data, double* fvec,
                            int* userbreak),
           const lm_control_struct* control, lm_status_struct* status) {
    lm_status_struct ignored;
    if (status == NULL) status = &ignored;
    *status = {0, 0, 0, 0};
    if (n_par <= 0 || m_dat < n_par || par == NULL || evaluate == NULL || control == NULL) {
        status->outcome = 0;  // improper input
        return;
    }
    Call call{data, evaluate};
    std::vector<double> fvec(m_dat), diag(n_par, 1.0), fjac(size_t(m_dat) * n_par), qtf(n_par),
            wa1(n_par), wa2(n_par), wa3(n_par), wa4(m_dat);
    std::vector<int> ipvt(n_par);
    int nfev = 0;
    const int mode = control->scale_diag ? 1 : 2;
    int info = lmdif(residuals, &call, m_dat, n_par, par, fvec.data(), control->ftol, control->xtol,
                     control->gtol, control->patience * (n_par + 1), control->epsilon, diag.data(),
                     mode, control->stepbound, 0, &nfev, fjac.data(), m_dat, ipvt.data(),
                     qtf.data(), wa1.data(), wa2.data(), wa3.data(), wa4.data());
    double sum = 0;
    for (double f : fvec) sum += f * f;
    status->fnorm = sqrt(sum);
    status->nfev = nfev;
    status->outcome = info;
    status->userbreak = call.userbreak;
}

# The package's conditions carry the call of the function the user called,
# so that R prints "Error in latent_cor(...)" rather than a bare "Error".

test_that("errors and warnings name the user-facing function, even when a helper finds them", {
  cases <- list(
    list(label = "latent_cor's own check", fun = quote(latent_cor),
         run = function() latent_cor(mtcars, pd = NA)),
    list(label = "a column check inside latent_cor", fun = quote(latent_cor),
         run = function() latent_cor(data.frame(s = c("a", "b", "c"), y = 1:3))),
    list(label = "the same check from latent_types", fun = quote(latent_types),
         run = function() latent_types(data.frame(s = c("a", "b", "c")))),
    list(label = "latent_cor_tau", fun = quote(latent_cor_tau),
         run = function() latent_cor_tau(1:4, 1:2, c("binary", "binary"), list(0, 0))),
    list(label = "kendall_tau_a", fun = quote(kendall_tau_a),
         run = function() kendall_tau_a("a"))
  )
  for (case in cases) {
    err <- expect_error(case$run(), class = "tavrek_error", label = case$label)
    expect_identical(conditionCall(err)[[1]], case$fun, label = case$label)
  }
  w <- expect_warning(latent_cor(data.frame(a = c(1.5, 2, 3), k = c(1, 1, 1))),
                      class = "tavrek_warning")
  expect_identical(conditionCall(w)[[1]], quote(latent_cor))
  # Outside any user-facing function there is no call to name.
  expect_null(conditionCall(tryCatch(abort("x"), error = identity)))
})

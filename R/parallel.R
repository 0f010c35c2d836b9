# Independent pieces of work (the folds of cross-validation) run on the
# workers of the plan the user set with future::plan() when the future
# package is installed and the plan has more than one worker; otherwise
# they run here, one after the other. `run` names the function of
# Norvale's that does one task, `run(task, shared)`: a worker looks it up
# by name, since a function sent with a future has its environment (the
# whole namespace) walked at every launch. `shared` goes to each worker
# with every task, each task only to the worker that runs it, so a task
# carries what is its own. `here()` is
# work for this process, done beside the tasks instead of waiting for
# them (the path on all the data, in cross-validation). No task reads
# another's result, so every plan gives the same results as the run
# here.
#
# `tick()` moves the progress bar once for `here()` and once per task, as
# each result comes back (in the order of the tasks).
#
# Returns list(here = what here() returned, tasks = the tasks' results).
run_tasks <- function(tasks, run, shared, here, tick) {
  if (!parallel_plan()) {
    mine <- here()
    tick()
    task_function <- get(run, envir = topenv(), mode = "function")
    return(list(here = mine, tasks = lapply(tasks, function(task) {
      result <- task_function(task, shared)
      tick()
      result
    })))
  }
  futures <- vector("list", length(tasks))
  launch <- function(i) {
    futures[[i]] <<- future::future(quote(get(run, envir = asNamespace("Norvale"),
                                              mode = "function")(task, shared)),
                                    substitute = FALSE,
                                    globals = list(run = run, task = tasks[[i]],
                                                   shared = shared),
                                    packages = "Norvale", seed = FALSE)
  }
  # As many tasks as there are workers start first; a future made while
  # every worker is busy waits for one, so the rest start after here().
  first <- seq_len(min(future::nbrOfWorkers(), length(tasks)))
  for (i in first) launch(i)
  mine <- here()
  tick()
  for (i in setdiff(seq_along(tasks), first)) launch(i)
  list(here = mine, tasks = lapply(futures, function(f) {
    result <- future::value(f)
    tick()
    result
  }))
}

# Whether the current future plan runs tasks on more than one worker.
parallel_plan <- function() {
  requireNamespace("future", quietly = TRUE) && future::nbrOfWorkers() > 1
}

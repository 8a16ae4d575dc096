#pragma once
// Components: objects with a name that belong to an owner (a form or module of the program).
// An owner lists its components and tells each of them when another one joins or leaves, so
// that a component can adjust to its neighbours (a session naming the data sets beside it).
//
// Unlike the class library, an owner does not free its components: the program holds them
// (members, unique_ptr) and frees them in its own order. A component leaves its owner when
// it is destroyed; an owner destroyed first leaves its components without an owner.
#include <string>
#include <vector>

namespace plat {

enum class TOperation { opInsert, opRemove };

class TComponent {
public:
    explicit TComponent(TComponent* owner = nullptr);
    virtual ~TComponent();
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return owner_; }
    const std::string& Name() const { return name_; }
    // An empty name, or one no other component of the owner has (ASCII case folding):
    // "A component named %s already exists".
    virtual void SetName(const std::string& name);
    int ComponentCount() const { return int(components_.size()); }
    TComponent* Components(int i) const; // "List index out of bounds (%d)"
    // Set from the start of destruction on: events of a component being destroyed stay silent.
    bool IsDestroying() const { return destroying_; }
    bool Designing() const { return designing_; }
    // Sets the state of this component and of every component it owns.
    void SetDesigning(bool value);

protected:
    // Called on the owner and on each of its components when component joins or leaves the
    // owner (not on the component itself).
    virtual void Notification(TComponent* component, TOperation operation);
    // Tells the owner's components that this one has joined. Called by the constructor of
    // the class whose type the neighbours look for, once that part of the object exists.
    void AnnounceInsert();
    // Marks the component as being destroyed; the destructor of the most derived class calls
    // it before it closes anything.
    void Destroying() { destroying_ = true; }

private:
    void notifyAll(TComponent* component, TOperation operation);

    TComponent* owner_ = nullptr;
    std::string name_;
    std::vector<TComponent*> components_;
    bool destroying_ = false;
    bool designing_ = false;
};

} // namespace plat
